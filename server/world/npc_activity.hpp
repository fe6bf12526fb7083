#pragma once
// Whether an NPC is simulated now: while a player stands within 200 units,
// and for 900 s after one last did. Also the walk over the NPC index near a
// point. Zone task only.
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

// May extend the NPC's active window and register it in `simulatedNPCs`.
bool npcActive(server& zone, character& npc, wallTime now);

// Calls `visit` for each NPC in the 3 x 3 block of index cells around
// `point` on `playfield`; `visit` must not change the index. A point that is
// not finite has no cells and visits nothing.
void nearbyNPCs(const server& zone, std::uint32_t playfield, vec3 point,
                const std::function<void(std::uint32_t, const std::shared_ptr<character>&)>& visit);

}  // namespace qv
