/*
 * Checks how loot is matched to monster levels and how pools and tables are validated while
 * loading. A pool turns an item and a level into a range of qualities, and an item is a candidate
 * at a level only when that range is not empty. Loading links each population to its table,
 * collects the levels of the populations whose tables roll pools, and stores the candidates for
 * those levels. The fixture supplies the items, families, monsters and groups that all of this is
 * checked against, so its qualities and level ranges determine the expected numbers.
 */
#include "gamedata/loot.hpp"

#include "gamedata/npc_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Builds content with one example for each case the loader tells apart: items with and without a
// family, items with no usable quality, and populations that can or cannot carry loot. The level
// ranges matter as well, since they decide which levels need candidates.
npcfixture::content lootFixture() {
  npcfixture::content f;
  f.item(300020, 1);
  f.item(300021, 1);
  f.item(300010, 10);        // no family
  f.item(300003, 1, 51022);  // family 1..200
  f.item(300004, 200, 51022);
  f.item(300500, 1);  // family 1..300
  f.item(300501, 300);
  f.item(300072, 50);            // fixed-quality relic
  f.item(300099, std::nullopt);  // no quality
  f.item(300098, 0);
  f.family(300003, 300004);
  f.family(300500, 300501);
  f.monster(31001, true);
  f.monster(31003, false);  // leaves no corpse
  f.group("g/prey", 31001, 1, 3);
  f.group("g/stalker", 31001, 44, 47);
  f.group("g/crawler", 31001, 2, 8);
  // The helper returns the group it added, so a field can be set on it here. Having a shop is what
  // later makes this population invalid for loot.
  f.group("g/vendor", 31001, 20, 20).ShopTemplate = 300135;
  f.group("g/rock", 0, 10, 12, "static_mesh").StaticMesh = 7001;
  f.group("g/hound", 31003, 4, 6);
  // The group refers to species 31999, which is left without a monster record on purpose, so its
  // table must be refused.
  f.group("g/ghost", 31999, 4, 6);  // species without a record
  return f;
}

TEST(LootTest, Quality) {
  auto f = lootFixture();
  LootPool plain;
  LootPool fixed;
  fixed.FixedQuality = true;
  LootPool high;
  high.MinimumLevel = 100;
  struct row {
    const char* name;
    const LootPool* pool;
    std::uint32_t item;
    std::uint16_t level;
    // Both ends are inclusive, and a low end above the high end means that nothing can drop. That
    // state appears both as {1, 0} and as crossed bounds such as {10, 9}.
    lootQualityRange want;
  };
  // The figures follow a margin of a tenth of the level, rounded down but at least 1. Level 20
  // gives 18 to 22, and level 65535 gives a bottom of 65535 - 6553 = 58982. The result is then
  // narrowed to the qualities the item has: at level 8 the window is 7 to 9, so quality 10 yields
  // {10, 9}, while at level 9 the top reaches 10. A fixed-quality item needs only the top to reach
  // it: 45 + 4 = 49 misses 50, and 46 + 4 = 50 meets it.
  std::vector<row> rows = {
      {"own quality at level 9", &plain, 300010, 9, {10, 10}},
      {"own quality above the top at level 8", &plain, 300010, 8, {10, 9}},
      {"own quality below the bottom at level 200", &plain, 300010, 200, {180, 10}},
      {"family at level 20", &plain, 300003, 20, {18, 22}},
      {"family's high end at level 20", &plain, 300004, 20, {18, 22}},
      {"family at level 1", &plain, 300003, 1, {1, 2}},
      {"family at level 0", &plain, 300500, 0, {1, 1}},
      {"family at level 100", &plain, 300500, 100, {90, 110}},
      {"family at level 200", &plain, 300500, 200, {180, 220}},
      {"family capped at its high end", &plain, 300003, 200, {180, 200}},
      {"family at level 65535", &plain, 300501, 65535, {58982, 300}},
      {"fixed quality below its level", &fixed, 300072, 45, {1, 0}},
      {"fixed quality from level 46", &fixed, 300072, 46, {50, 50}},
      {"fixed quality far above", &fixed, 300072, 200, {50, 50}},
      {"fixed quality ignores the family", &fixed, 300004, 200, {200, 200}},
      {"below the minimum level", &high, 300500, 99, {1, 0}},
      {"at the minimum level", &high, 300500, 100, {90, 110}},
      {"unknown template", &plain, 999, 10, {1, 0}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.pool->Quality(*f.c, r.item, r.level), r.want) << r.name;
  }
  // Crossing by one is already empty, while equal ends still leave one quality.
  EXPECT_TRUE(lootQualityEmpty({10, 9}));
  EXPECT_FALSE(lootQualityEmpty({10, 10}));
}

// The third pool's minimum level of 100 lies above every level that rolls it, and no table
// mentions the last one. They cover two different reasons for having no candidates.
const char* validPools = R"(salvage_common: {items: [300020, 300003, 300010], minimum_level: 1, evidence: invented}
relic_fixed: {items: [300072], minimum_level: 5, fixed_quality: true, inference: invented}
deep_salvage: {items: [300500], minimum_level: 100, evidence: invented}
unused: {items: [300021], evidence: invented}
)";

// The first table has only drops and the second only pools, so just the second makes levels
// necessary. Its groups span 2 to 8 and 44 to 47, which leaves a gap that must not be filled.
const char* validTables = R"(prey_spoils:
  name: Prey remains
  groups: [g/prey]
  drops: [{template: 300020, quality: [1, 1], chance: 50, evidence: invented}]
crawler_spoils:
  name: Crawler remains
  groups: [g/crawler, g/stalker]
  pools:
  - {pool: salvage_common, chance: 50}
  - {pool: deep_salvage, chance: 10}
  - {pool: relic_fixed, chance: 20}
)";

// Only the two loot files are in the file system; items, monsters and groups come from the content
// already built in f, so that must be complete before this call.
error loadLootFixture(const npcfixture::content& f, const std::string& pools, const std::string& tables,
                      lootContent& out) {
  return loadLoot(embeddedFS::fromFiles({{"loot_pools.yaml", pools}, {"loot_tables.yaml", tables}}), *f.c, out);
}

TEST(LootTest, LoadDerivesGroupsAndCandidates) {
  auto f = lootFixture();
  lootContent out;
  ASSERT_EQ(loadLootFixture(f, validPools, validTables, out).message(), "");
  EXPECT_EQ(out.LootPools.size(), 4u);
  ASSERT_EQ(out.LootTablesByGroup.size(), 3u);
  // Comparing addresses shows that the lookup returns the entry stored in LootTables and not a
  // copy, so the result is usable only while out exists.
  EXPECT_EQ(out.lootTable("g/prey"), &out.LootTables.at("prey_spoils"));
  EXPECT_EQ(out.lootTable("g/crawler"), &out.LootTables.at("crawler_spoils"));
  EXPECT_EQ(out.lootTable("g/stalker"), &out.LootTables.at("crawler_spoils"));
  EXPECT_EQ(out.lootTable("g/hound"), nullptr);

  using candidates = std::map<std::uint16_t, std::vector<std::uint32_t>>;
  // Levels 2..8 and 44..47 are needed. Quality 1 without a family drops only
  // up to level 2 (the bottom passes it at 3); quality 10 would need a level
  // from 9 to 11; the family follows the level.
  const auto& common = out.LootPools.at("salvage_common").Candidates;
  candidates wantCommon;
  wantCommon[2] = {300020, 300003};
  for (std::uint16_t l = 3; l <= 8; ++l) wantCommon[l] = {300003};
  for (std::uint16_t l = 44; l <= 47; ++l) wantCommon[l] = {300003};
  EXPECT_EQ(common, wantCommon);
  // The fixed-quality relic (quality 50) is a candidate from level 46 on.
  candidates wantRelic;
  // Two reasons give the same empty entry: levels 2 to 4 lie below the pool's minimum of 5, and at
  // 5 to 8 the quality of 50 is out of reach.
  for (std::uint16_t l = 2; l <= 8; ++l) wantRelic[l] = {};
  wantRelic[44] = {};
  wantRelic[45] = {};
  wantRelic[46] = {300072};
  wantRelic[47] = {300072};
  EXPECT_EQ(out.LootPools.at("relic_fixed").Candidates, wantRelic);
  // Below its minimum level a pool has an (empty) entry for every needed level.
  const auto& deep = out.LootPools.at("deep_salvage").Candidates;
  // Seven levels from 2 to 8 plus four from 44 to 47.
  EXPECT_EQ(deep.size(), 11u);
  for (const auto& [level, items] : deep) EXPECT_TRUE(items.empty()) << level;
  // A pool no table rolls has no candidates; prey levels 1..2 belong to a
  // table with drops only.
  EXPECT_TRUE(out.LootPools.at("unused").Candidates.empty());
  EXPECT_FALSE(common.contains(1));
}

TEST(LootTest, LevelRangeEndingAtTheTopLevel) {
  auto f = lootFixture();
  // 65535 is the largest 16-bit level. An inclusive loop with a counter of that width would wrap
  // to 0 after it and never finish, so this range guards how the levels are walked.
  f.group("g/titan", 31001, 65534, 65535);
  lootContent out;
  ASSERT_TRUE(loadLootFixture(f, "p: {items: [300500], evidence: e}\n",
                              "t: {name: T, groups: [g/titan], pools: [{pool: p, chance: 1}]}\n", out)
                  .ok());
  const auto& cand = out.LootPools.at("p").Candidates;
  ASSERT_EQ(cand.size(), 2u);
  // The family ends at quality 300, far below the window's bottom of 58982, yet the level still
  // gets its entry.
  EXPECT_TRUE(cand.at(65535).empty());
}

TEST(LootTest, Checks) {
  // A drop that is valid by itself, so a row using it can fail only through its name or its
  // populations.
  const std::string drops = "drops: [{template: 300020, quality: [1, 1], chance: 50, evidence: e}]";
  struct row {
    std::string pools;  // empty: the valid pools
    std::string tables;
    // Empty means that the load must succeed. A text starting with "gamedata " is matched as a
    // prefix, and anything else must match in full.
    std::string want;
  };
  // Rows come in pairs around a limit: a chance of 100 passes while 0 and 101 fail, and family
  // 300003 takes quality 200 but not 201. Either evidence or inference is enough as provenance.
  // The last row leaves the tables text empty, which fails because there is no document to decode;
  // an empty table set is written as {}.
  std::vector<row> rows = {
      // pools
      {"p: {items: [], evidence: e}\n", "{}", "loot pool p needs items and provenance"},
      {"p: {evidence: e}\n", "{}", "loot pool p needs items and provenance"},
      {"p: {items: [300020]}\n", "{}", "loot pool p needs items and provenance"},
      {"p: {items: [300020], inference: i}\n", "{}", ""},
      {"p: {items: [300020, 999], evidence: e}\n", "{}", "loot pool p has invalid or duplicate item 999"},
      {"p: {items: [300099], evidence: e}\n", "{}", "loot pool p has invalid or duplicate item 300099"},
      {"p: {items: [300098], evidence: e}\n", "{}", "loot pool p has invalid or duplicate item 300098"},
      {"p: {items: [300020, 300021, 300020], evidence: e}\n", "{}", "loot pool p has invalid or duplicate item 300020"},
      // tables
      {"", "t: {groups: [g/prey], " + drops + "}\n", "loot table t needs a name, populations and rewards"},
      {"", "t: {name: T, " + drops + "}\n", "loot table t needs a name, populations and rewards"},
      {"", "t: {name: T, groups: [g/prey]}\n", "loot table t needs a name, populations and rewards"},
      {"", "t: {name: T, groups: [g/prey], pools: [], drops: []}\n",
       "loot table t needs a name, populations and rewards"},
      {"", "t: {name: T, groups: [g/prey], pools: [{pool: unused, chance: 100}]}\n", ""},
      // drops
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300020, quality: [1, 1], chance: 0, evidence: e}]}\n",
       "loot table t has invalid drop 300020"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300020, quality: [1, 1], chance: 101, evidence: e}]}\n",
       "loot table t has invalid drop 300020"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300020, quality: [1, 1], chance: 100, inference: i}]}\n",
       ""},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300003, quality: [5, 3], chance: 5, evidence: e}]}\n",
       "loot table t has invalid drop 300003"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300003, quality: [3, 200], chance: 5, evidence: e}]}\n",
       ""},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300003, quality: [3, 201], chance: 5, evidence: e}]}\n",
       "loot table t has invalid drop 300003"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300010, quality: [10, 11], chance: 5, evidence: e}]}\n",
       "loot table t has invalid drop 300010"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300020, quality: [0, 1], chance: 5, evidence: e}]}\n",
       "loot table t has invalid drop 300020"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 300020, quality: [1, 1], chance: 5}]}\n",
       "loot table t has invalid drop 300020"},
      {"", "t: {name: T, groups: [g/prey], drops: [{template: 999, quality: [1, 1], chance: 5, evidence: e}]}\n",
       "loot table t has invalid drop 999"},
      // pool rolls
      {"", "t: {name: T, groups: [g/prey], pools: [{pool: unused, chance: 0}]}\n",
       "loot table t has invalid pool unused"},
      {"", "t: {name: T, groups: [g/prey], pools: [{pool: unused, chance: 101}]}\n",
       "loot table t has invalid pool unused"},
      {"", "t: {name: T, groups: [g/prey], pools: [{pool: missing, chance: 10}]}\n",
       "loot table t has invalid pool missing"},
      // populations
      {"", "t: {name: T, groups: [g/nobody], " + drops + "}\n",
       "loot table t has invalid or duplicate population g/nobody"},
      {"", "t: {name: T, groups: [g/vendor], " + drops + "}\n",
       "loot table t has invalid or duplicate population g/vendor"},
      {"", "t: {name: T, groups: [g/rock], " + drops + "}\n",
       "loot table t has invalid or duplicate population g/rock"},
      {"", "t: {name: T, groups: [g/hound], " + drops + "}\n",
       "loot table t has invalid or duplicate population g/hound"},
      {"", "t: {name: T, groups: [g/ghost], " + drops + "}\n",
       "loot table t has invalid or duplicate population g/ghost"},
      {"", "t: {name: T, groups: [g/prey, g/prey], " + drops + "}\n",
       "loot table t has invalid or duplicate population g/prey"},
      // Two tables listing one group: the one handled second is named.
      {"", "a: {name: A, groups: [g/prey], " + drops + "}\nb: {name: B, groups: [g/crawler, g/prey], " + drops + "}\n",
       "loot table b has invalid or duplicate population g/prey"},
      // decoding
      {"p: {items: [300020], evidence: e, chance: 5}\n", "{}", "gamedata loot_pools.yaml: "},
      {"", "t: {name: T, groups: [g/prey], pools: [{pool: unused, chance: -1}]}\n", "gamedata loot_tables.yaml: "},
      {"", "", "gamedata loot_tables.yaml: "},
  };
  for (const auto& r : rows) {
    auto f = lootFixture();
    lootContent out;
    // Only an empty pools text falls back to the valid pools; an empty tables text is passed on
    // unchanged.
    std::string got = loadLootFixture(f, r.pools.empty() ? validPools : r.pools, r.tables, out).message();
    if (r.want.starts_with("gamedata ")) {
      EXPECT_TRUE(got.starts_with(r.want)) << got << "\n" << r.pools << r.tables;
    } else {
      EXPECT_EQ(got, r.want) << r.pools << r.tables;
    }
  }
}

}  // namespace
}  // namespace qv
