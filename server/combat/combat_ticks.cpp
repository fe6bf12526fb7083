#include "combat/combat_ticks.hpp"

#include "combat/threat.hpp"
#include "world/combat_outbox.hpp"

namespace qv {

void advanceRegeneration(server& zone, wallTime now) {
  combatOutbox outbox;
  advanceNPCRegeneration(zone, now, outbox);
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
