#pragma once
// The NPC rules' parts of the zone's steps: the corpses' expiry, the
// respawns, the NPCs' own step, the pets' expiry (also run when a sleeping
// population wakes, for the timers that ran out meanwhile) and the end of
// navigation when the zone stops. Zone task only.
#include "task/clock.hpp"
#include "npc_rules/navigation_workers.hpp"
#include "world/state.hpp"

namespace qv {

void advanceCorpseExpiry(server& zone, wallTime now);
void advanceNPCRespawns(server& zone, wallTime now);
// The NPC step: every simulated NPC that is not a pet is stopped while
// rooted, pursues or walks home while it fights or returns, or roams around
// its home; then every client's NPC view is brought up to date and the
// step's messages are sent.
void advanceNPCs(server& zone, wallTime now);
void expirePets(server& zone, wallTime now);

}  // namespace qv
