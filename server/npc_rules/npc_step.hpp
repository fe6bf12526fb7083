#pragma once
// The NPC step's helpers shared with pursuit: facing, keeping a walker on
// the terrain's height where the playfield has no collision world, and the
// pause between roaming walks. The step itself is `advanceNPCs`
// (npc_ticks.hpp). Zone task only.
#include "world/state.hpp"

#include <chrono>

namespace qv {

// The rotation facing the horizontal direction (dx, dz).
quaternion facing(float dx, float dz);

// On a playfield with terrain but no collision world, keeps the NPC at its
// home's height above the terrain; where the terrain has no height under
// it, the NPC goes back to `before` and the answer is false.
bool followTerrain(const server& zone, character& npc, vec3 before);

// 3 to 8 whole seconds, drawn from the process-wide generator.
std::chrono::seconds roamingPause(const server& zone);

}  // namespace qv
