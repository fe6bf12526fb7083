#pragma once
// The world messages of mission booths, offers and missions. Removal and
// return end a mission with `endMission` of the zone; inside a world
// directory they run there instead of in the zone.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// Accepts an offered mission.
error handleMissionAcceptance(server& zone, const std::shared_ptr<worldClient>& client,
                              std::span<const std::uint8_t> message);
// Asks a booth for offers.
error handleMissionOffers(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);
// Uses a mission booth.
error handleMissionBoothUse(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message);
// Abandons a mission: `removeMission` with `endMission`.
error handleMissionRemoval(server& zone, const std::shared_ptr<worldClient>& client,
                           std::span<const std::uint8_t> message);
// Hands a mission's objective in at its booth: `returnMission` with `endMission`.
error handleMissionReturn(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);

}  // namespace qv
