/*
 * Decodes the loot pools and tables, checks them against items, monsters and NPC groups, and
 * precomputes what each pool can drop. checkLoot validates the pools first, then walks the tables,
 * linking each group to its table and filling Candidates for that group's levels through
 * LootPool::Quality. Items, families and NPCGroups must therefore be complete before loadLoot
 * runs.
 */
#include "gamedata/loot.hpp"

#include "gamedata/loaders.hpp"

#include <algorithm>

namespace qv {

namespace {

bool hasProvenance(const std::string& evidence, const std::string& inference) {
  return !evidence.empty() || !inference.empty();
}

bool hasQuality(const gameContent& c, std::uint32_t templateID) {
  const Item* i = c.item(templateID);
  return i != nullptr && i->Quality && *i->Quality != 0;
}

}  // namespace

// At level 50 the tenth is 5, so the window is 45 to 55. A family of 30 to 60 yields {45, 55}; a
// lone item of quality 60 yields {60, 55}, which counts as empty. Below level 20 the tenth is held
// at 1, so level 5 gives 4 to 6.
lootQualityRange LootPool::Quality(const gameContent& c, std::uint32_t templateID, std::uint16_t level) const {
  if (level < MinimumLevel) return emptyLootQuality;
  const Item* record = c.item(templateID);
  if (record == nullptr || !record->Quality) return emptyLootQuality;
  std::uint32_t L = level;
  std::uint32_t d = std::max<std::uint32_t>(L / 10, 1);
  std::uint32_t top = L + d;
  std::uint32_t q = *record->Quality;
  // A fixed-quality pool has no lower bound: at level 50 a quality 10 item still drops at 10, and
  // just items above 55 are left out.
  if (FixedQuality) return q <= top ? lootQualityRange{q, q} : emptyLootQuality;
  std::uint32_t low = q;
  std::uint32_t high = q;
  if (auto family = c.ItemFamilies.find(templateID); family != c.ItemFamilies.end()) {
    const Item* lo = c.item(family->second[0]);
    const Item* hi = c.item(family->second[1]);
    if (lo != nullptr && lo->Quality) low = *lo->Quality;
    if (hi != nullptr && hi->Quality) high = *hi->Quality;
  }
  std::uint32_t bottom = std::max<std::uint32_t>(L, 1) - d;  // d never exceeds max(L, 1)
  return {std::max(low, bottom), std::min(high, top)};
}

const LootTable* lootContent::lootTable(std::string_view groupID) const {
  // The map hashes std::string keys, so the view is copied into one for the lookup.
  auto it = LootTablesByGroup.find(std::string(groupID));
  return it == LootTablesByGroup.end() ? nullptr : it->second;
}

error checkLoot(const gameContent& c, lootContent& out) {
  for (auto& [name, pool] : out.LootPools) {
    if (pool.Items.empty() || !hasProvenance(pool.Evidence, pool.Inference)) {
      return errorf("loot pool {} needs items and provenance", name);
    }
    for (std::size_t i = 0; i < pool.Items.size(); ++i) {
      std::uint32_t t = pool.Items[i];
      // Searches just the items before position i, so in 5, 7, 5 the third entry is the one
      // reported.
      if (!hasQuality(c, t) || std::find(pool.Items.begin(), pool.Items.begin() + std::ptrdiff_t(i), t) !=
                                   pool.Items.begin() + std::ptrdiff_t(i)) {
        return errorf("loot pool {} has invalid or duplicate item {}", name, t);
      }
    }
    // The fill below takes an existing level entry as already computed, so it must start from
    // none.
    pool.Candidates.clear();
  }
  for (const auto& [key, table] : out.LootTables) {
    if (table.Name.empty() || table.Groups.empty() || (table.Pools.empty() && table.Drops.empty())) {
      return errorf("loot table {} needs a name, populations and rewards", key);
    }
    for (const auto& drop : table.Drops) {
      // Testing both ends covers the range between them, since a family's qualities are
      // contiguous. An item without a family needs both ends equal to its own quality.
      bool ok = drop.Chance >= 1 && drop.Chance <= 100 && drop.Quality[0] <= drop.Quality[1] &&
                c.ItemQualitySupported(drop.Template, drop.Quality[0]) &&
                c.ItemQualitySupported(drop.Template, drop.Quality[1]) && hasProvenance(drop.Evidence, drop.Inference);
      if (!ok) return errorf("loot table {} has invalid drop {}", key, drop.Template);
    }
    for (const auto& roll : table.Pools) {
      if (!out.LootPools.contains(roll.Pool) || roll.Chance < 1 || roll.Chance > 100) {
        return errorf("loot table {} has invalid pool {}", key, roll.Pool);
      }
    }
    for (const auto& id : table.Groups) {
      auto g = c.NPCGroups.find(id);
      const NPCGroup* group = g == c.NPCGroups.end() ? nullptr : g->second;
      const Monster* m = group == nullptr ? nullptr : c.monster(group->MonsterData);
      // A group may belong to one table at most, and its NPCs must be able to die: no shop, no
      // static mesh, and a monster with a death animation.
      bool ok = group != nullptr && group->ShopTemplate == 0 && group->StaticMesh == 0 &&
                !out.LootTablesByGroup.contains(id) && m != nullptr && !m->DeathAnimations.empty();
      if (!ok) return errorf("loot table {} has invalid or duplicate population {}", key, id);
      out.LootTablesByGroup[id] = &table;
      for (const auto& roll : table.Pools) {
        // The roll check above proved that the pool exists, so at() cannot throw.
        LootPool& pool = out.LootPools.at(roll.Pool);
        // 32-bit counter: a range ending at 65535 must still end.
        for (std::uint32_t level = group->Levels[0]; level <= group->Levels[1]; ++level) {
          // Pools are shared, so overlapping groups compute a level once: after levels 10 to 14, a
          // group of 12 to 16 adds just 15 and 16. A level where no item fits keeps an empty list.
          auto [slot, fresh] = pool.Candidates.try_emplace(std::uint16_t(level));
          if (!fresh) continue;
          for (std::uint32_t t : pool.Items) {
            if (!lootQualityEmpty(pool.Quality(c, t, std::uint16_t(level)))) slot->second.push_back(t);
          }
        }
      }
    }
  }
  return {};
}

error loadLoot(const embeddedFS& files, const gameContent& c, lootContent& out) {
  if (error e = loadYAML(files, "loot_pools.yaml", out.LootPools)) return e;
  if (error e = loadYAML(files, "loot_tables.yaml", out.LootTables)) return e;
  return checkLoot(c, out);
}

}  // namespace qv
