#pragma once
// Stopping an NPC where it stands and telling its viewers, which fights use
// when an attack starts, ends or kills. Zone task only.
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

namespace qv {

// Forgets the NPC's route request in flight, if any (its cancellation is
// signalled to the planner).
void cancelNPCRoute(server& zone, character& npc);

// Clears the route; a moving NPC stops (full stop, then walk mode), and the
// clients that know it are sent its still route message and its walk
// movement. The route request in flight is left alone.
void pauseNPCMotion(server& zone, character& npc, combatOutbox& outbox);

}  // namespace qv
