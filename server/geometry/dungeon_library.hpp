#pragma once
// A dungeon room library: a playfield record (1000001) that lists room
// templates (tile rectangles of its ground tilemap, authored positions and
// rotations, doors) and names the ground tilemap ("GNDA", 1000009).
#include "assets/game_database.hpp"
#include "geometry/dungeon_tilemap.hpp"
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct dungeonRoom {
  std::array<std::uint16_t, 4> bounds{};  // tiles x0, z0, x1, z1 (x1, z1 excluded)
  vec3 position{};                        // where the room was authored
  int rotation = 0;                       // quarter turns
  float minHeight = 65536;                // lowest walkable floor (65,536: none)
  std::vector<std::pair<std::int16_t, std::int16_t>> doors;
  bool water = false;  // rooms with water cannot be used
};

struct dungeonLibrary {
  dungeonTilemap ground;
  std::vector<dungeonRoom> rooms;  // index = template number
};

// The cause of "dungeon room %d: %w" when a room record ends early.
const error& dungeonRecordEnd();

// Decodes library `id` from its record; `readTilemap` gives the ground record.
result<dungeonLibrary> decodeDungeonLibrary(
    std::uint32_t id, std::string_view payload,
    const std::function<result<std::string_view>(std::uint32_t tilemap)>& readTilemap);

// Reads and decodes library `id` afresh: the caller owns (and may change) it.
result<dungeonLibrary> readDungeonLibrary(const gameDatabase& db, std::uint32_t id);

}  // namespace qv
