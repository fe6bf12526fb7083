#pragma once
// Whether a playfield is an interior or a mission dungeon. Kept apart from
// the movement code, whose collision sphere shares its name with the scene
// model's.
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// The scene geometry has a static interior or a registered mission scene for
// the playfield.
bool inDungeon(const server& zone, std::uint32_t playfield);

}  // namespace qv
