#include "simulation/zone_steps.hpp"

#include "combat/combat_ticks.hpp"
#include "combat/fights.hpp"
#include "combat/nano_effects.hpp"
#include "combat/nano_persistence.hpp"
#include "dispatch/dispatch.hpp"
#include "item_rules/item_ticks.hpp"
#include "mission_rules/mission_ticks.hpp"
#include "movement/player_movement.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "session/interest.hpp"
#include "session/new_player.hpp"
#include "session/world_session.hpp"
#include "session/zone_crossing.hpp"
#include "chat_rules/vicinity.hpp"
#include "simulation/mission_coordinator.hpp"
#include "simulation/zone_checkpoint.hpp"
#include "simulation/zone_population.hpp"

namespace qv {

zoneSteps gameZoneSteps() {
  zoneSteps s;
  // A world connection's join, leave and game messages (the zone runtime has
  // functions of the same names that send these commands; these are the
  // zone's own side), and its vicinity lines.
  s.joinWorldClient = [](server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player) {
    return joinWorldClient(zone, client, player);
  };
  s.leaveWorldClient = [](server& zone, const std::shared_ptr<worldClient>& client) { leaveWorldClient(zone, client); };
  s.handleWorldMessage = [](server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message) {
    return handleWorldMessage(zone, client, message);
  };
  s.prepareVicinity = prepareVicinityCommand;
  // The 100 ms step.
  s.advanceZoneCrossings = advanceZoneCrossings;
  // The 60 Hz step.
  s.advancePlayerMovement = advancePlayerMovement;
  // The 250 ms step, in its order.
  s.refreshPlayerInterest = refreshPlayerInterest;
  s.advanceMissions = advanceMissions;
  s.advanceCorpseExpiry = advanceCorpseExpiry;
  s.advanceNPCRespawns = advanceNPCRespawns;
  s.advanceNPCs = advanceNPCs;
  s.advanceEquipment = advanceEquipment;
  s.advanceItemEffects = advanceItemEffects;
  s.advanceNanos = advanceNanos;
  s.advanceCombat = advanceCombat;
  s.advanceRegeneration = advanceRegeneration;
  // NPCs and navigation.
  s.expirePets = static_cast<void (*)(server&, wallTime)>(expirePets);
  s.stopNavigation = static_cast<void (*)(server&)>(stopNavigation);
  s.restoreNPCNanos = restoreNPCNanos;
  // The population's wake-up and sleep, and the checkpoints.
  s.activatePopulation = activatePopulation;
  s.hibernate = hibernate;
  s.startCheckpoint = startCheckpoint;
  s.finishCheckpoint = finishCheckpoint;
  s.finalCheckpoint = finalCheckpoint;
  return s;
}

worldHooks simulationHooks() {
  worldHooks hooks;
  hooks.zone = gameZoneSteps();
  hooks.retireMission = [](worldRuntime& world, worldCoordinator& coordinator, const missionOperation& op) {
    return retireMissionAcrossZones(world, coordinator, op);
  };
  hooks.publishBrowserPlayer = [](server& zone, const std::shared_ptr<character>& player) {
    publishBrowserPlayer(zone, player);
  };
  return hooks;
}

}  // namespace qv
