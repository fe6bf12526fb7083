// The catalog's sources from the loot tables: each table's fixed drops at its
// groups' spawns, and every item that a pool roll can yield, merged per roll
// by the levels, candidate counts and qualities at which it is offered. Pool
// sources hold no locations: a page derives them from the rolling groups.
#include "gamedata/load.hpp"
#include "item_catalog/catalog_index.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <tuple>

namespace qv {

namespace {

using poolRollKey = std::pair<std::string, std::uint32_t>;  // pool name, chance

// What the levels of one roll say about one template: element 0 is the lowest level or fewest
// candidates, element 1 the highest level or most candidates. Levels in between at which the
// template is no candidate are not recorded.
struct poolEligibility {
  std::array<std::uint16_t, 2> level{};
  std::array<std::int64_t, 2> candidates{};
};

// The key by which the templates of one roll are merged. The order compares level, candidates and
// quality together, so two templates count as equal only when all three pairs match, and these
// then share one source object.
struct poolOffer {
  poolEligibility eligible;
  std::array<std::uint32_t, 2> quality{};
  friend bool operator<(const poolOffer& a, const poolOffer& b) {
    return std::tie(a.eligible.level, a.eligible.candidates, a.quality) <
           std::tie(b.eligible.level, b.eligible.candidates, b.quality);
  }
};

// Null for an id that the content doesn't know; the callers skip such a group and go on with the
// rest.
const NPCGroup* lootGroup(const gameContent& content, const std::string& id) {
  const auto g = content.NPCGroups.find(id);
  return g == content.NPCGroups.end() ? nullptr : g->second;
}

// Makes one source per fixed drop. The level span and the locations belong to the table, not to
// the drop, so they are gathered once before the drops are walked.
void addTableDrops(const gameContent& content, const LootTable& table, familySourceMap& families,
                   const entranceMap& entrances) {
  // Both start at the wrong end so that the first group found sets them: groups of levels 10-15
  // and 12-20 give 10-20.
  std::uint16_t low = 65535;
  std::uint16_t high = 0;
  auto places = std::make_shared<sourceLocationList>();
  for (const std::string& id : table.Groups) {
    const NPCGroup* group = lootGroup(content, id);
    if (!group) continue;
    low = std::min(low, group->Levels[0]);
    high = std::max(high, group->Levels[1]);
    const std::uint32_t playfield = npcSourcePlayfield(id);
    for (const vec3& p : group->Positions)
      appendThroughEntrances(content, entrances, {group->Name, playfield, p}, *places);
  }
  // The list is complete from here on. Every drop of the table points to this one list instead of
  // holding its own copy.
  const sharedLocations shared = std::move(places);
  for (const NPCLoot& drop : table.Drops) {
    auto s = std::make_shared<itemSource>();
    s->kind = sourceKindLoot;
    s->name = table.Name;
    s->quality = drop.Quality;
    s->chance = drop.Chance;
    s->evidence = drop.Evidence;
    s->inference = drop.Inference;
    s->level = {low, high};
    s->locations = shared;
    families[itemFamily(content, drop.Template)].push_back(std::move(s));
  }
}

// The levels of every group in the roll, ascending, each once.
std::vector<std::uint16_t> rollLevels(const gameContent& content, const std::vector<std::string>& groups) {
  std::vector<std::array<std::uint32_t, 2>> ranges;
  for (const std::string& id : groups) {
    if (const NPCGroup* g = lootGroup(content, id); g && g->Levels[0] <= g->Levels[1]) {
      ranges.push_back({g->Levels[0], g->Levels[1]});
    }
  }
  // The merge below needs ascending starts: `next` can drop overlaps only if no later range begins
  // below an earlier one.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::uint16_t> levels;
  std::uint32_t next = 0;  // the lowest level not yet listed
  for (const auto& [from, to] : ranges) {
    // Ranges 5-10 and 8-12 list 5 to 10, then set `next` to 11, so the second adds just 11 and 12.
    // The counter has 32 bits because a 16-bit one could never pass a range that ends at 65535.
    for (std::uint32_t level = std::max(from, next); level <= to; ++level) levels.push_back(std::uint16_t(level));
    next = std::max(next, to + 1);
  }
  return levels;
}

// Works in two passes: the first collects for each template the levels at which it is a candidate,
// the second turns the pool's items into sources. An unknown pool adds nothing.
void addPoolRoll(const gameContent& content, const std::string& poolName, std::uint32_t chance,
                 const std::vector<std::string>& groups, familySourceMap& families) {
  const auto found = content.LootPools.find(poolName);
  if (found == content.LootPools.end()) return;
  const LootPool& pool = found->second;
  std::map<std::uint32_t, poolEligibility> eligible;
  for (std::uint16_t level : rollLevels(content, groups)) {
    const auto candidates = pool.Candidates.find(level);
    if (candidates == pool.Candidates.end()) continue;
    const auto n = static_cast<std::int64_t>(candidates->second.size());
    for (std::uint32_t t : candidates->second) {
      auto [at, fresh] = eligible.try_emplace(t);
      poolEligibility& e = at->second;
      if (fresh) {
        // Levels arrive in ascending order, so the first hit is the lowest level for good and each
        // later hit is the new highest. A template among 40 candidates at level 10 and 25 at level
        // 12 ends with levels 10-12 and candidates 25-40.
        e.level = {level, level};
        e.candidates = {n, n};
        continue;
      }
      e.level[1] = level;
      e.candidates[0] = std::min(e.candidates[0], n);
      e.candidates[1] = std::max(e.candidates[1], n);
    }
  }
  // Only the shown name loses its underscores; `s->pool` keeps the name that is the key in
  // `LootPools`.
  std::string shownPool = poolName;
  std::replace(shownPool.begin(), shownPool.end(), '_', ' ');
  const std::string name = fmt::format("{} pool ({}% roll)", shownPool, chance);
  std::map<poolOffer, sourceRef> offers;
  for (std::uint32_t t : pool.Items) {
    const auto e = eligible.find(t);
    if (e == eligible.end()) continue;
    // The low quality is taken at the lowest level and the high quality at the highest, so the
    // pair spans the whole level range of the offer.
    poolOffer offer{e->second,
                    {pool.Quality(content, t, e->second.level[0])[0], pool.Quality(content, t, e->second.level[1])[1]}};
    // The new entry holds a null source until the block below fills it; later templates with an
    // equal offer reuse it.
    auto [at, fresh] = offers.try_emplace(offer);
    if (fresh) {
      auto s = std::make_shared<itemSource>();
      s->kind = sourceKindLoot;
      s->name = name;
      s->groups = groups;
      s->pool = poolName;
      s->chance = chance;
      s->evidence = pool.Evidence;
      s->inference = pool.Inference;
      s->level = offer.eligible.level;
      s->quality = offer.quality;
      s->candidates = offer.eligible.candidates;
      s->locations = std::make_shared<const sourceLocationList>();
      at->second = std::move(s);
    }
    families[itemFamily(content, t)].push_back(at->second);
  }
}

}  // namespace

// Rolls are collected over all tables before any is expanded, because one pool at one chance can
// be rolled by several tables and must see the groups of them all. The same pool at 5% and at 10%
// stays two rolls.
void addTableLootSources(const gameContent& content, familySourceMap& families, const entranceMap& entrances) {
  std::map<poolRollKey, std::vector<std::string>> rollGroups;
  for (const auto& [key, table] : content.LootTables) {
    for (const LootPoolRoll& roll : table.Pools) {
      auto& groups = rollGroups[{roll.Pool, roll.Chance}];
      groups.insert(groups.end(), table.Groups.begin(), table.Groups.end());
    }
    if (!table.Drops.empty()) addTableDrops(content, table, families, entrances);
  }
  for (const auto& [roll, groups] : rollGroups) addPoolRoll(content, roll.first, roll.second, groups, families);
}

}  // namespace qv
