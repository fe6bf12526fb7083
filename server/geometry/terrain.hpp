#pragma once
// Terrain height grids of the outdoor playfields, read from the asset tree's
// terrain.bin, and the ground queries over them.
#include "assets/embedded_fs.hpp"
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view terrainPath = "terrain.bin";

struct terrainSample {
  bool found = false;
  float height = 0;
  vec3 normal{};
};

// One playfield's grid. Sample (i, j) lies at (i × spacing, byte × scale,
// j × spacing); only the usable part (boundsWidth × boundsHeight cells from
// cell (0, 0)) is ever read.
struct terrain {
  int width = 0, height = 0;
  int boundsWidth = 0, boundsHeight = 0;
  float spacing = 0;
  float scale = 0;
  std::vector<std::uint8_t> heights;  // (width + 1) × (height + 1), rows by z

  // The ground height under (x, z); nothing outside the usable grid.
  std::optional<float> elevation(float x, float z) const;
  // The corners of a usable cell: (x0, z0), (x0 + s, z0), (x0 + s, z0 + s),
  // (x0, z0 + s), heights clamped to the usable grid as elevation does.
  std::array<vec3, 4> corners(int column, int row) const;
  // The ground height and the upward unit normal of the triangle under (x, z).
  terrainSample sample(float x, float z) const;

  // The first point where the segment from start to end meets the ground
  // travelling downward; t is measured along `direction` (the unclipped
  // end − start of the caller).
  sceneHit line(const vec3& start, const vec3& end, const vec3& direction) const;
  // The segment against the two ground triangles of one cell (t unbounded).
  sceneHit tileLine(int column, int row, const vec3& start, const vec3& end, const vec3& direction) const;

 private:
  float heightAt(int column, int row) const;
};

using terrainMap = std::map<std::uint32_t, terrain>;
// The terrain of the world as the zone state holds it (named by a declaration there).
struct terrainTable : terrainMap {
  using map::map;
};

// Reads and checks terrain.bin at the root of the asset tree (the embedded
// tree's "assets/" directory). A read error is returned unchanged.
result<terrainMap> readTerrain(const embeddedFS& assets);
// The same checks over the file's bytes.
result<terrainMap> parseTerrain(std::string_view bytes);

}  // namespace qv
