/*
 * Both handlers forward the client's message to the mission code, along with a retire operation
 * obtained from the zone for that call, and hand back the resulting error unchanged.
 */
#include "mission_rules/handlers.hpp"

#include "mission_rules/mission_completion.hpp"
#include "mission_rules/mission_retirement.hpp"

namespace qv {

error handleMissionRemoval(server& zone, const std::shared_ptr<worldClient>& client,
                           std::span<const std::uint8_t> message) {
  return removeMission(zone, client, message, zoneRetireOperation(zone));
}

error handleMissionReturn(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message) {
  return returnMission(zone, client, message, zoneRetireOperation(zone));
}

}  // namespace qv
