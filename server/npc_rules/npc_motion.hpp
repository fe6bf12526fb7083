#pragma once
// NPC motion: stopping an NPC where it stands and telling its viewers (which
// fights use when an attack starts, ends or kills), the stepped walk along a
// route, the reach test of a pursuer, and pursuit itself: an NPC that fights
// runs after its target, one that returns walks home. Zone task only.
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <utility>

namespace qv {

// Forgets the NPC's route request in flight, if any (its cancellation is
// signalled to the planner).
void cancelNPCRoute(server& zone, character& npc);

// Clears the route; a moving NPC stops (full stop, then walk mode), and the
// clients that know it are sent its still route message and its walk
// movement. The route request in flight is left alone.
void pauseNPCMotion(server& zone, character& npc, combatOutbox& outbox);

// Walks the character for `dt` seconds in 60 Hz sub-steps along its route,
// or straight to `destination` when the route is empty. Answers (arrived,
// blocked).
std::pair<bool, bool> advanceNPCMotion(const server& zone, character& npc, double dt, vec3 destination);

// Whether a pursuer has reached `target`: within 2 m, not falling, and on a
// playfield with a collision world able to walk there within 10 cm.
bool pursuitArrived(const server& zone, const character& npc, vec3 target);

// The pursuit step of one NPC: false when it neither fights nor returns home
// (or has no combat profile), so that the caller goes on with its own
// behaviour.
bool advanceNPCPursuit(server& zone, character& npc, wallTime now, combatOutbox& outbox, double dt);

}  // namespace qv
