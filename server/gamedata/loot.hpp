#pragma once
// Loot pools and loot tables: what a killed NPC leaves in its corpse. A table
// names the NPC groups it applies to, lists fixed drops and rolls on shared
// pools; a pool offers, per NPC level, the items that can drop at a quality
// near that level (computed once at load).
#include "assets/embedded_fs.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

struct gameContent;
struct npcContentTables;

// A fixed drop of a loot table or a combat profile. One of the two provenance
// notes is required.
struct NPCLoot {
  std::uint32_t Template = 0;
  std::array<std::uint32_t, 2> Quality{};  // minimum, maximum
  std::uint32_t Chance = 0;                // percent
  std::string Evidence;
  std::string Inference;
  friend bool operator==(const NPCLoot&, const NPCLoot&) = default;
};
template <typename V>
void describe(V& v, NPCLoot& r) {
  v("template", r.Template)("quality", r.Quality)("chance", r.Chance)("evidence", r.Evidence)("inference", r.Inference);
}

// A quality range; empty when the maximum is below the minimum.
using lootQualityRange = std::array<std::uint32_t, 2>;
inline constexpr lootQualityRange emptyLootQuality{1, 0};
inline bool lootQualityEmpty(const lootQualityRange& r) { return r[1] < r[0]; }

struct LootPool {
  std::vector<std::uint32_t> Items;
  std::uint16_t MinimumLevel = 0;
  bool FixedQuality = false;
  std::string Evidence;
  std::string Inference;
  // Derived at load, never read from the file: for every level of every group
  // whose table rolls this pool, the pool's items (in pool order) that can drop
  // at that level. A level no group needs has no entry.
  std::map<std::uint16_t, std::vector<std::uint32_t>> Candidates;

  // The qualities at which `templateID` (one of the pool's items) drops from an
  // NPC of `level`: around the level (a tenth of it either way, at least 1),
  // within the item's own quality or its family's range.
  lootQualityRange Quality(const gameContent& c, std::uint32_t templateID, std::uint16_t level) const;
};
template <typename V>
void describe(V& v, LootPool& r) {
  v("items", r.Items)("minimum_level", r.MinimumLevel)("fixed_quality", r.FixedQuality)("evidence", r.Evidence)(
      "inference", r.Inference);
}

struct LootPoolRoll {
  std::string Pool;
  std::uint32_t Chance = 0;  // percent
};
template <typename V>
void describe(V& v, LootPoolRoll& r) {
  v("pool", r.Pool)("chance", r.Chance);
}

struct LootTable {
  std::string Name;
  std::vector<std::string> Groups;  // NPC group ids
  std::vector<LootPoolRoll> Pools;
  std::vector<NPCLoot> Drops;
};
template <typename V>
void describe(V& v, LootTable& r) {
  v("name", r.Name)("groups", r.Groups)("pools", r.Pools)("drops", r.Drops);
}

// The loot tables as loaded. Tables and pools sit in node-based maps, so the
// group index can point at them.
struct lootContent {
  std::map<std::string, LootPool> LootPools;
  std::map<std::string, LootTable> LootTables;
  std::unordered_map<std::string, const LootTable*> LootTablesByGroup;

  // The loot table of an NPC group, or null when its NPCs leave no loot.
  const LootTable* lootTable(std::string_view groupID) const;
};

// Decodes loot_pools.yaml and loot_tables.yaml into `out`, checks them against
// the items and NPC groups of `c` and derives the group index and each pool's
// candidates (load step 28).
error loadLoot(const embeddedFS& files, const gameContent& c, lootContent& out);
// The checks and derived tables of loadLoot on already decoded tables.
error checkLoot(const gameContent& c, lootContent& out);

}  // namespace qv
