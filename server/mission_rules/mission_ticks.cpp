#include "mission_rules/mission_ticks.hpp"

#include "mission_rules/mission_retirement.hpp"
#include "task/log.hpp"
#include "world/combat_outbox.hpp"

namespace qv {

void advanceMissions(server& zone, wallTime now) {
  combatOutbox outbox;
  // A failed expiry stays listed and is tried again at the next step.
  if (error err = expireMissions(zone, now, outbox)) logf("Expiring missions: {}", err);
  sendCombatUpdates(zone, outbox, "Mission expiry");
}

}  // namespace qv
