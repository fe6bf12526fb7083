#pragma once
// The world's retirement of a mission whose keys may lie in several zones:
// one world operation parks every zone that holds a key (or the mission's
// world), repeating the search for key holders until it finds no new zone,
// lets each prepare its part, commits every part as one database batch and
// lets each zone apply its part only when that batch committed.
#include "task/error.hpp"
#include "world/world_runtime.hpp"

namespace qv {

// `retireMission` of the world runtime (its `retireMission` hook): the
// request's zone runs the abandon or objective return as the primary zone;
// an expiry starts in the zone of the mission's owner and does nothing when
// the catalog no longer holds the mission. Runs as a world operation.
// `stall`, when given, receives how long the zones were held.
error retireMissionAcrossZones(worldRuntime& world, worldCoordinator& coordinator, const missionOperation& op,
                               nanoseconds* stall = nullptr);

}  // namespace qv
