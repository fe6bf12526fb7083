#pragma once
// Whether an NPC is simulated now: while a player stands within 200 units,
// and for 900 s after one last did. Zone task only.
#include "task/clock.hpp"
#include "world/state.hpp"

namespace qv {

// May extend the NPC's active window and register it in `simulatedNPCs`.
bool npcActive(server& zone, character& npc, wallTime now);

}  // namespace qv
