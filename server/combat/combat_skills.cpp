/*
 * Looks up a character's skill and grades how far a character falls short of a weapon's
 * requirements. Both functions read the zone's stat tables, which must be set.
 */
#include "combat/combat_skills.hpp"

#include "combat/nano_casts.hpp"
#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "world/character_stats.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv {

std::int32_t combatSkill(const server& zone, const character& c, std::uint32_t stat) {
  // An NPC is read from its base stats, and a stat without a value counts as 0.
  if (c.npc) return trainedValue(baseStats(*zone.statTables, c), stat).value_or(0);
  return effectiveStat(*zone.statTables, c, stat).value;
}

std::uint32_t weaponOverequippingTier(const server& zone, const character& c, const Item& weapon) {
  std::uint32_t tier = 0;
  for (const ItemSection& section : weapon.Sections) {
    if (!section.Actions) continue;
    for (const ItemAction& action : *section.Actions) {
      if (action.Type != 8) continue;
      for (const ItemRequirement& r : action.Requirements) {
        // Skipping a value of 0 also keeps the division below from dividing by zero.
        if (r.Operator != 2 || r.Value == 0) continue;
        const statValue have = effectiveStat(*zone.statTables, c, static_cast<std::uint32_t>(r.Stat));
        if (!have.known) return 4;
        if (have.value >= r.Value) continue;
        // Counts whole fifths missing: 70 of 100 gives 5 * 30 / 100 = 1, 81 gives 0, and 20 or
        // less gives 4. The worst requirement decides.
        const std::int64_t t = 5 * (std::int64_t{r.Value} - have.value) / r.Value;
        tier = std::max(tier, t >= 0 && t < 4 ? static_cast<std::uint32_t>(t) : 4u);
      }
    }
  }
  return tier;
}

}  // namespace qv
