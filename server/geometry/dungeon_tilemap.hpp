#pragma once
// The ground tilemap of a room library ("GNDA" form of record type 1000009):
// which tiles are walkable, their floor and ceiling heights and the tileset
// heights, with the ground height query over it.
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

inline constexpr std::size_t dungeonTilesetLimit = 128;

struct dungeonTilemap {
  int width = 0;  // tiles along x
  int depth = 0;  // tiles along z
  float spacing = 0;
  float scale = 0;
  std::vector<std::uint8_t> tiles;     // low 7 bits: tileset type (0: not walkable); row by row
  std::vector<std::uint8_t> floors;    // floor steps
  std::vector<std::uint8_t> ceilings;  // the record's value + 32, modulo 256
  std::vector<float> tilesetHeights;   // units, one per tileset type

  // The floor step at (column, row), clamped into the grid.
  std::uint8_t floorAt(long long column, long long row) const;
  // The ground height and upward normal at (x, z) in tilemap units (y unused).
  std::pair<float, vec3> floor(float x, float y, float z) const;
};

result<dungeonTilemap> decodeDungeonTilemap(std::string_view record);
// One grid: an 8-bit grey PNG of exactly width × depth pixels, row by row.
result<std::vector<std::uint8_t>> decodeDungeonGrid(std::string_view png, int width, int depth);

}  // namespace qv
