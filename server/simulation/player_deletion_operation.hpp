#pragma once
// A player's deletion for good, as a world operation: every zone is parked,
// the plan is read from the database, each zone prepares its part, the plan
// with the zones' writes is stored in one transaction, and only then does
// every zone apply its part (or, on any failure before that, none does).
#include "task/error.hpp"
#include "world/world_runtime.hpp"

#include <cstdint>

namespace qv {

// "player does not exist": no stored player of that id.
const error& playerDoesNotExist();

// The deletion itself; runs as (part of) a world operation's `run`. A
// character between zones, or a zone made meanwhile, fails with
// characterChangedZone() before anything was prepared: the caller tries
// again. `stall`, when given, receives how long the zones were held.
error deletePlayer(worldRuntime& world, worldCoordinator& coordinator, std::uint32_t player,
                   nanoseconds* stall = nullptr);

// The deletion as a world operation, repeated at once while it fails with
// characterChangedZone(); its final error goes to `answer`.
worldOperation playerDeletionOperation(worldRuntime& world, std::uint32_t player, reply<error> answer);

// Submits the deletion as a world operation, repeated at once while it fails
// with characterChangedZone(), and waits for its result; the
// closed-connection error once the world has stopped. Blocks.
error deletePlayerOperation(worldRuntime& world, std::uint32_t player);

}  // namespace qv
