#pragma once
// The NPC rules' parts of the zone's steps: the corpses' expiry, the
// respawns, the NPCs' own step, the pets' expiry (also run when a sleeping
// population wakes, for the timers that ran out meanwhile) and the end of
// navigation when the zone stops. Zone task only.
#include "task/clock.hpp"
#include "world/state.hpp"

namespace qv {

void advanceCorpseExpiry(server& zone, wallTime now);
void advanceNPCRespawns(server& zone, wallTime now);
void advanceNPCs(server& zone, wallTime now);
void expirePets(server& zone, wallTime now);
void stopNavigation(server& zone);

}  // namespace qv
