#pragma once
// A player's deletion for good, as a world operation: every zone is parked,
// the plan is read from the database, each zone prepares its part, the plan
// with the zones' writes is stored in one transaction, and only then does
// every zone apply its part (or, on any failure before that, none does).
#include "task/error.hpp"
#include "world/world_runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace qv {

class playerDeletion;
class zoneChange;

// "player does not exist": no stored player of that id.
const error& playerDoesNotExist();

// Ends the deleted player's browser streams (4003) once the deletion has
// committed; its error joins the deletion's result. Empty: there are none.
using deletionStreamStop = std::function<error(std::uint32_t player)>;

// The commit point of a deletion's plan: on the chat task, which forgets the
// players in the same step; a world without chat stores the plan (with the
// team departure) here.
error commitDeletionPlan(worldCoordinator& coordinator, const std::shared_ptr<playerDeletion>& plan);

// Parks every zone of the world in `change`; characterChangedZone() when a
// character was between zones or the zones changed while they were parked.
error parkEveryZone(worldRuntime& world, zoneChange& change);

// After the commit: the directory forgets who owned each removed actor.
error forgetOwners(worldRuntime& world, const std::set<std::uint32_t>& actors);

// The deletion itself; runs as (part of) a world operation's `run`. A
// character between zones, or a zone made meanwhile, fails with
// characterChangedZone() before anything was prepared: the caller tries
// again. The commit runs on the chat task (directly without one): a team
// member leaves its team in the same transaction. `stall`, when given,
// receives how long the zones were held.
error deletePlayer(worldRuntime& world, worldCoordinator& coordinator, std::uint32_t player,
                   nanoseconds* stall = nullptr, const deletionStreamStop& stopStreams = {});

// The deletion as a world operation, repeated at once while it fails with
// characterChangedZone(); its final error goes to `answer`.
worldOperation playerDeletionOperation(worldRuntime& world, std::uint32_t player, reply<error> answer,
                                       deletionStreamStop stopStreams = {});

// Submits the deletion as a world operation, repeated at once while it fails
// with characterChangedZone(), and waits for its result; the
// closed-connection error once the world has stopped. Blocks.
error deletePlayerOperation(worldRuntime& world, std::uint32_t player);

}  // namespace qv
