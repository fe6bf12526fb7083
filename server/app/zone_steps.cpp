#include "app/zone_steps.hpp"

#include "combat/fights.hpp"
#include "combat/nano_effects.hpp"
#include "combat/threat.hpp"
#include "dispatch/dispatch.hpp"
#include "session/interest.hpp"
#include "movement/player_movement.hpp"
#include "session/world_session.hpp"
#include "social/vicinity.hpp"

namespace qv {

void addSessionSteps(zoneSteps& steps) {
  // The zone runtime has functions of the same names that send these
  // commands; the steps are the zone's own side.
  steps.joinWorldClient = [](server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player) {
    return joinWorldClient(zone, client, player);
  };
  steps.leaveWorldClient = [](server& zone, const std::shared_ptr<worldClient>& client) {
    leaveWorldClient(zone, client);
  };
  steps.handleWorldMessage = [](server& zone, const std::shared_ptr<worldClient>& client,
                                std::span<const std::uint8_t> message) {
    return handleWorldMessage(zone, client, message);
  };
  steps.prepareVicinity = prepareVicinityCommand;
  steps.refreshPlayerInterest = refreshPlayerInterest;
  steps.advancePlayerMovement = advancePlayerMovement;
}

void addCombatSteps(zoneSteps& steps) {
  steps.advanceNanos = advanceNanos;
  steps.advanceCombat = advanceCombat;
  // The players' regeneration joins the NPCs' here, after the combat step.
  steps.advanceRegeneration = [](server& zone, wallTime now) {
    combatOutbox outbox;
    advanceNPCRegeneration(zone, now, outbox);
    sendCombatUpdates(zone, outbox);
  };
}

}  // namespace qv
