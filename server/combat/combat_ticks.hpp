#pragma once
// The combat rules' part of the zone's 250 ms step that comes after the fight
// itself (`advanceCombat`, combat/fights.*; the running nano effects before it
// are `advanceNanos`, combat/nano_effects.*). Zone task only.
#include "task/clock.hpp"
#include "world/state.hpp"

namespace qv {

// The NPCs' regeneration; the players' joins it here.
void advanceRegeneration(server& zone, wallTime now);

}  // namespace qv
