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
// In parts (`part` not whole) the NPC step's passes show the respawns to
// their clients within the period, so the clients are not judged here.
void advanceNPCRespawns(server& zone, wallTime now, actionSlice part = {});
// The NPC step for the NPCs (and the clients' NPC views) of `part`: every
// simulated NPC that is not a pet is stopped while rooted, pursues or walks
// home while it fights or returns, or roams around its home; then every
// client's NPC view is brought up to date and the step's messages are sent.
void advanceNPCs(server& zone, wallTime now, actionSlice part = {});
void expirePets(server& zone, wallTime now);

}  // namespace qv
