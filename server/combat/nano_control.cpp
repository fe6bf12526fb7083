/*
 * Filters the effect list in one pass: stat 0 of an effect's program is tested for the cause's
 * bit, the cause's own stat gives the chance, and the survivors keep their order.
 */
#include "combat/nano_control.hpp"

#include "combat/damage.hpp"
#include "stats/nano_records.hpp"
#include "world/world_services.hpp"

#include <vector>

namespace qv {

void breakNanos(const server& zone, character& c, std::uint32_t causeStat) {
  if (c.health == 0 || c.activeNanos.empty()) return;
  const std::uint32_t bit = causeStat == breakByNanoDamage ? 128 : causeStat == breakByControl ? 32 : 8;
  const gameContent& content = gameTables(zone);
  std::vector<activeNano> kept;
  kept.reserve(c.activeNanos.size());
  for (const activeNano& effect : c.activeNanos) {
    const std::uint32_t chance = programStat(content, effect.program, causeStat);
    const std::uint32_t flags = programStat(content, effect.program, 0);
    bool broken = false;
    // A chance of 100 or more breaks without drawing a roll; a chance of 30 needs a roll below 30.
    if ((flags & bit) != 0 && chance != 0) broken = chance >= 100 || combatRollOf(zone, 100) < chance;
    if (!broken) kept.push_back(effect);
  }
  c.activeNanos = std::move(kept);
}

}  // namespace qv
