#pragma once
// Player looks (the packed appearance word's fields, their range check, the
// defaults that make any stored word a valid look, head mesh and body
// textures) and the starting position at a side's training ground.
#include "database/persistence.hpp"
#include "gamedata/types.hpp"
#include "geometry/terrain.hpp"
#include "gamedata/zone_links.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>

namespace qv {

// Fails with "appearance fields exceed their client bit ranges" when a field
// does not fit its bits in the appearance word.
error validate(const appearanceFields& a);

struct appearanceAssetIDs {
  std::uint32_t headMesh = 0;
  // arms, feet, hands, legs, body
  std::array<std::uint32_t, 5> textures{};
};

// The head mesh (the character's own when not 0, else the first matching
// head of the table, else 0) and the body textures of a resolved look.
appearanceAssetIDs appearanceAssets(const PlayerAppearanceData& table, const appearanceFields& resolved,
                                    std::uint32_t headMesh);

// The training playfield of a side (0: 954, 1: 952, 2: 950); 0 for a side
// without one.
std::uint32_t trainingPlayfield(std::uint16_t side);

struct startingSpot {
  std::uint32_t playfield = 0;
  vec3 position{};
  quaternion rotation{};
  doorOrigin returnDoor;
};

// Where a new or revived character of a side starts: 2.5 units in front of
// the first door of its training ground (links of the "target" set), 0.75
// above the ground, with the door that leads there as its return door.
result<startingSpot> startingPosition(const zoneLinkTable& links, const terrainMap& terrain, std::uint16_t side);

}  // namespace qv
