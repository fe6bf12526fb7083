/*
 * Loads whole data sets through loadGameContent and checks the NPC side of the result: zones,
 * groups, their links to source records, outfits, combat profiles and loot. npcDataSet builds a
 * small valid set of files in memory, zone and groupYAML write the zone text, and the tests add or
 * replace files before loading. Broken sets are judged by the exact error message, an empty
 * message meaning success. The last test loads the embedded content instead and checks rules
 * across its groups.
 */
#include "gamedata/load.hpp"
#include "gamedata/npc_scripts.hpp"
#include "valid_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace qv {
namespace {

// A whole data set small enough to read: every table the loader insists on,
// the outfit items, and the NPC files each test adds.
std::map<std::string, std::string> npcDataSet() {
  std::map<std::string, std::string> f;
  // Gives every expected file an empty map first, so that none is missing; the assignments below
  // then replace the files that need real rows.
  for (const auto& name : gameDataFileNames()) f[name] = "{}\n";
  std::string levels;
  for (int l = 1; l <= 200; ++l) {
    levels += std::to_string(l) + ": [";
    // Eleven levels around l, clamped to at least 1: level 1 gives six 1s and then 2 to 6, level
    // 200 gives 195 to 205.
    for (int i = -5; i <= 5; ++i) levels += std::to_string(std::max(1, l + i)) + (i < 5 ? ", " : "]\n");
  }
  f["mission_levels.yaml"] = levels;
  f["player_appearances.yaml"] = fixtureBodies();
  std::string xp;
  for (int i = 0; i < 199; ++i) xp += "- 1000\n";
  f["experience.yaml"] = xp;
  std::string items;
  for (std::uint32_t t : npcOutfitTemplates()) {
    items += "---\nrecord_type: 1000020\nid: " + std::to_string(t) + "\nheader_words: [51022, 0, 0, 0]\nquality: 20\n";
  }
  // 700 and 701 are the quality 1 and quality 300 members of the one item family below; the combat
  // rows use the pair as a weapon.
  items += "---\nrecord_type: 1000020\nid: 700\nheader_words: [51018, 0, 0, 0]\nquality: 1\n";
  items += "---\nrecord_type: 1000020\nid: 701\nheader_words: [51018, 0, 0, 0]\nquality: 300\n";
  items += "---\nrecord_type: 1000020\nid: 20\nheader_words: [51005, 0, 0, 0]\nquality: 1\n";
  f["items/items_000.yaml"] = items;
  f["item_families.yaml"] = "- [700, 701]\n";
  f["ip_training.yaml"] = "weights: {100: [0, 0, 0, 0, 0, 100]}\n";
  f["monsters.yaml"] =
      "- {monster_data: 26076, name: Warden, mesh: 1, death_animations: [601], stats: {64: 40101}}\n"
      "- {monster_data: 26090, name: Lamplighter, mesh: 2, death_animations: [601], stats: {64: 40629}}\n"
      "- {monster_data: 31001, name: Stalker, mesh: 3, death_animations: [701]}\n";
  return f;
}

std::string zone(std::uint32_t id, const std::string& groups) {
  // The text ends in an open groups list, so the groups argument must be lines indented as
  // groupYAML writes them.
  return "id: " + std::to_string(id) + "\nname: z" + std::to_string(id) + "\ndistricts:\n- name: d\n  groups:\n" +
         groups;
}

std::string groupYAML(const std::string& id, const std::string& code, std::uint32_t monster,
                      const std::string& more = "") {
  // The extra text goes inside the flow mapping after a comma added here, so pass key: value pairs
  // without a leading comma or closing brace.
  return "  - {id: " + id + ", template_code: " + code + ", monster_data: " + std::to_string(monster) +
         ", levels: [1, 3], appearance_status: inferred_species" + (more.empty() ? "" : ", " + more) + "}\n";
}

TEST(NPCPopulationTest, OrderSourcesAndReferences) {
  auto f = npcDataSet();
  f["zones/zone_101.yaml"] = zone(101, groupYAML("101/a", "BS01", 31001));
  f["zones/zone_1001.yaml"] = zone(1001, groupYAML("1001/a", "BS01", 31001));
  // Both spawn lists have two entries and the references use index 1, so a link to the wrong list
  // or to a first entry fails the address checks below.
  f["zones/zone_100.yaml"] =
      "id: 100\nname: z100\n"
      "source: {playfield: 100, districts: [{name: s0}, {name: s1, spawn_groups: [{template_hash: h0}, "
      "{template_hash: h1}], fixed_spawns: [{template_hash: f0}, {template_hash: f1}]}]}\n"
      "districts:\n- name: d\n  source_index: 1\n  groups:\n" +
      groupYAML("100/fixed", "BS01", 31001, "source_index: 1, placement_status: fixed_point") +
      groupYAML("100/group", "BS01", 31001, "source_index: 1, placement_status: authored_point") +
      groupYAML("100/plain", "BS01", 31001);
  // A source without districts: listed as a source, not as a playfield.
  f["zones/zone_99.yaml"] = "id: 99\nname: z99\nsource: {playfield: 99}\ndistricts: []\n";
  f["zones/zone_98.yaml"] = "id: 98\nname: z98\n";
  auto c = std::make_unique<gameContent>();
  ASSERT_EQ(loadGameContent(embeddedFS::fromFiles(f), *c).message(), "");

  std::vector<std::uint32_t> files;
  for (const auto& p : c->ZoneFiles) files.push_back(p.ID);
  // File names sort as text: zone_100.yaml precedes zone_1001.yaml because a dot sorts before the
  // digit 1, and 1001 precedes 101 because 0 sorts before 1.
  EXPECT_EQ(files, (std::vector<std::uint32_t>{100, 1001, 101, 98, 99}));  // name order
  std::vector<std::uint32_t> playfields;
  for (const auto* p : c->NPCPlayfields) playfields.push_back(p->ID);
  // Ordered by numeric id, unlike ZoneFiles; 98 and 99 have no districts and are left out.
  EXPECT_EQ(playfields, (std::vector<std::uint32_t>{100, 101, 1001}));
  std::vector<std::uint32_t> sources;
  for (const auto* s : c->NPCPopulationSources) sources.push_back(s->Playfield);
  EXPECT_EQ(sources, (std::vector<std::uint32_t>{99, 100}));

  const NPCPlayfield& z100 = c->ZoneFiles.front();
  // Addresses are compared, so the links must point into the zone record that ZoneFiles itself
  // holds, and would dangle if that storage moved after linking.
  EXPECT_EQ(z100.Districts[0].Source, &z100.Source->Districts[1]);
  const NPCGroup* fixed = c->NPCGroups.at("100/fixed");
  // The same source_index of 1 selects from FixedSpawns for fixed_point and from SpawnGroups for
  // authored_point; only the matching pointer is set.
  EXPECT_EQ(fixed->FixedSource, &z100.Source->Districts[1].FixedSpawns[1]);
  EXPECT_EQ(fixed->Source, nullptr);
  const NPCGroup* spawned = c->NPCGroups.at("100/group");
  EXPECT_EQ(spawned->Source, &z100.Source->Districts[1].SpawnGroups[1]);
  EXPECT_EQ(spawned->FixedSource, nullptr);
  const NPCGroup* plain = c->NPCGroups.at("100/plain");
  EXPECT_EQ(plain->Source, nullptr);
  EXPECT_EQ(plain->FixedSource, nullptr);
  EXPECT_EQ(c->NPCGroups.size(), 5u);
}

// The population messages that the loader's own tests leave out.
TEST(NPCPopulationTest, MoreBrokenZones) {
  struct row {
    std::string zone, shopStock, want;
  };
  // An empty stock list and a missing one must give the same message, and even source_index 0 is
  // invalid in a zone that has no source.
  std::vector<row> rows = {
      {zone(705, groupYAML("705/a", "BS01", 31001) + groupYAML("705/a", "BS01", 31001)), "{}",
       "gamedata zones/zone_705.yaml: missing or duplicate NPC group id \"705/a\""},
      {zone(705, groupYAML("705/v", "VND1", 31001, "shop_template: 700")), "700: []\n",
       "gamedata zones/zone_705.yaml: NPC \"705/v\" has no shop stock for 700"},
      {zone(705, groupYAML("705/v", "VND1", 31001, "shop_template: 700")), "{}",
       "gamedata zones/zone_705.yaml: NPC \"705/v\" has no shop stock for 700"},
      {zone(705, groupYAML("705/a", "BS01", 31001, "source_index: 0")), "{}",
       "gamedata zones/zone_705.yaml: NPC \"705/a\" has an invalid source_index"},
  };
  for (const auto& r : rows) {
    auto f = npcDataSet();
    f["zones/zone_705.yaml"] = r.zone;
    f["shop_stock.yaml"] = r.shopStock;
    auto c = std::make_unique<gameContent>();
    EXPECT_EQ(loadGameContent(embeddedFS::fromFiles(f), *c).message(), r.want) << r.zone;
  }
}

// The zone loader gives each group its outfit, and the combat profiles and
// loot of the later steps see the loaded groups.
TEST(NPCPopulationTest, OutfitsProfilesAndLootAtLoad) {
  auto f = npcDataSet();
  // 705/other pairs the OTGD code with species 26090 and so must get no outfit. One group takes
  // the id of a built-in row although its FEEL code would otherwise give it a helmet look.
  f["zones/zone_705.yaml"] =
      zone(705, groupYAML("705/watch", "OTGD", 26076) + groupYAML("705/lamp", "FEEL", 26090) +
                    groupYAML("705/other", "OTGD", 26090) + groupYAML("710/district/0/fixed/8", "FEEL", 26090) +
                    groupYAML("705/stalker", "BS01", 31001));
  // Profiles are given only at levels 1 and 3, with the same weapon, so level 2 has to be
  // interpolated.
  f["npc_combat.yaml"] = "31001:\n  1: {health: 10, weapon: [700, 701]}\n  3: {health: 30, weapon: [700, 701]}\n";
  f["loot_pools.yaml"] = "scraps: {items: [20], evidence: e}\n";
  f["loot_tables.yaml"] = "t: {name: T, groups: [705/stalker], pools: [{pool: scraps, chance: 50}]}\n";
  auto c = std::make_unique<gameContent>();
  ASSERT_EQ(loadGameContent(embeddedFS::fromFiles(f), *c).message(), "");

  EXPECT_EQ(c->NPCOutfits.at("705/watch").data(), npcOutfitB().data());
  EXPECT_FALSE(c->NPCOutfits.contains("705/other"));
  EXPECT_FALSE(c->NPCOutfits.contains("705/lamp"));
  EXPECT_EQ(c->NPCGroups.at("705/lamp")->Visual.Head, 40629u);
  EXPECT_EQ(c->NPCGroups.at("705/lamp")->Visual.Meshes.size(), 2u);
  // A built-in row wins over the helmet rule.
  EXPECT_EQ(c->NPCOutfits.at("710/district/0/fixed/8").data(), npcOutfitA().data());
  EXPECT_EQ(c->NPCGroups.at("710/district/0/fixed/8")->Visual.Head, 0u);

  ASSERT_EQ(c->NPCCombatProfiles.at(31001).size(), 3u);
  // Halfway between the anchors: 10 + (30 - 10) * (2 - 1) / (3 - 1) = 20.
  EXPECT_EQ(c->NPCCombatProfiles.at(31001).at(2).Health, 20u);
  const NPCGroup& stalker = *c->NPCGroups.at("705/stalker");
  EXPECT_EQ(npcCombatProfileFor(c->NPCCombatProfiles, stalker, 2), &c->NPCCombatProfiles.at(31001).at(2));
  EXPECT_EQ(c->lootTable("705/stalker"), &c->LootTables.at("t"));
  // Candidates is keyed by level, so one listed item still gives three entries, for the stalker's
  // levels 1 to 3.
  EXPECT_EQ(c->LootPools.at("scraps").Candidates.size(), 3u);
}

TEST(NPCPopulationTest, LaterStepsReportThroughTheLoader) {
  struct row {
    std::string file, content, want;
  };
  // In the second row only the level 3 anchor sets credits, so the anchors disagree on a setting
  // that can't be interpolated and the load fails.
  std::vector<row> rows = {
      {"npc_combat.yaml", "31001:\n  1: {health: 10, weapon: [700, 701], groups: [705/none]}\n",
       "NPC combat profile 31001/1 has invalid group \"705/none\""},
      {"npc_combat.yaml",
       "31001:\n  1: {health: 10, weapon: [700, 701]}\n  3: {health: 30, weapon: [700, 701], credits: [0, 1]}\n",
       "NPC combat anchors 31001/1..3 change noninterpolated settings"},
      {"loot_tables.yaml", "t: {name: T, groups: [705/none], pools: [{pool: scraps, chance: 50}]}\n",
       "loot table t has invalid or duplicate population 705/none"},
      {"loot_pools.yaml", "scraps: {items: [20, 20], evidence: e}\n",
       "loot pool scraps has invalid or duplicate item 20"},
  };
  for (const auto& r : rows) {
    auto f = npcDataSet();
    f["zones/zone_705.yaml"] = zone(705, groupYAML("705/stalker", "BS01", 31001));
    f["loot_pools.yaml"] = "scraps: {items: [20], evidence: e}\n";
    // Assigned last so that the loot_pools.yaml case replaces the valid pool above, while the
    // loot_tables.yaml case still finds scraps and fails on its group alone.
    f[r.file] = r.content;
    auto c = std::make_unique<gameContent>();
    EXPECT_EQ(loadGameContent(embeddedFS::fromFiles(f), *c).message(), r.want) << r.content;
  }
}

// The shipped content: every human NPC has worn items or an authored look;
// every group that fights has a profile at each of its levels and, where it
// leaves a corpse, a loot table; the scripted groups exist.
TEST(NPCPopulationTest, ShippedNPCTables) {
  auto c = std::make_unique<gameContent>();
  ASSERT_EQ(loadGameContent(embeddedFiles().sub("gamedata"), *c).message(), "");
  for (const auto& [id, g] : c->NPCGroups) {
    SCOPED_TRACE(id);
    const Monster* m = c->monster(g->MonsterData);
    // Groups shown as a static mesh must have no loot table, and they skip the checks below, which
    // need a Monster.
    if (g->StaticMesh != 0) {
      EXPECT_EQ(c->lootTable(id), nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    if (m->Stats.contains(64)) {  // a species with a head: a human
      auto row = c->NPCOutfits.find(id);
      bool worn = row != c->NPCOutfits.end() && !row->second.empty();
      bool look = g->Visual.Head != 0 || !g->Visual.Textures.empty() || !g->Visual.Meshes.empty();
      EXPECT_TRUE(worn || look);
    }
    bool fights = false;
    // A profile at any one level marks the group as a fighter; the second loop then requires one
    // at every level. The counter is wider than uint16_t, so it can step past an upper bound of
    // 65535 and end.
    for (std::uint32_t level = g->Levels[0]; level <= g->Levels[1]; ++level) {
      fights = fights || npcCombatProfileFor(c->NPCCombatProfiles, *g, std::uint16_t(level)) != nullptr;
    }
    if (!fights) continue;
    for (std::uint32_t level = g->Levels[0]; level <= g->Levels[1]; ++level) {
      EXPECT_NE(npcCombatProfileFor(c->NPCCombatProfiles, *g, std::uint16_t(level)), nullptr) << level;
    }
    if (!m->DeathAnimations.empty()) {
      EXPECT_NE(c->lootTable(id), nullptr);
    }
  }
  // These tables are keyed by group id, so renaming a group in the content would leave behind a
  // row that applies to nothing.
  for (const auto& [id, script] : NPCScripts()) EXPECT_TRUE(c->NPCGroups.contains(id)) << id;
  for (const auto& [id, list] : builtInNPCOutfits()) EXPECT_TRUE(c->NPCGroups.contains(id)) << id;

  // The cases the content is there to show.
  EXPECT_EQ(c->NPCOutfits.at("705/district/0/group/0/authored_point").data(), npcOutfitB().data());
  const NPCGroup* feco = c->NPCGroups.at("705/district/0/fixed/2");
  EXPECT_EQ(feco->Visual.Head, 40629u);
  ASSERT_EQ(feco->Visual.Meshes.size(), 3u);
  EXPECT_EQ(feco->Visual.Meshes[2], (std::array<std::uint32_t, 4>{1, 35566, 0, 2}));
  EXPECT_EQ(c->NPCGroups.at("705/district/0/fixed/1")->Visual.Meshes.size(), 2u);
  // Mission encounters have a profile at every level a mission can ask for.
  for (const auto& [entrance, mission] : c->MissionTemplates) {
    for (const auto& e : mission.Encounters) {
      ASSERT_TRUE(c->NPCGroups.contains(e.Definition)) << e.Definition;
      const NPCGroup& g = *c->NPCGroups.at(e.Definition);
      // 205 is level 200 plus 5, the top of the last mission level row that npcDataSet writes.
      for (std::uint32_t level = 1; level <= 205; ++level) {
        EXPECT_NE(npcCombatProfileFor(c->NPCCombatProfiles, g, std::uint16_t(level)), nullptr) << level;
      }
    }
  }
  // Species whose profile fixes a skill at both anchors, and one that never
  // respawns.
  EXPECT_EQ(c->NPCCombatProfiles.at(26135).at(7).Skills.at(155), 320);
  EXPECT_EQ(c->NPCCombatProfiles.at(31003).at(5).RespawnSeconds, 0u);
  // A pool above every population's level has no candidates; the fixed
  // relic drops only from its own quality on.
  for (const auto& [level, items] : c->LootPools.at("deep_salvage").Candidates) EXPECT_TRUE(items.empty()) << level;
}

}  // namespace
}  // namespace qv
