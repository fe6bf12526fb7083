#pragma once
// The water of an outdoor playfield: the record's water polygons become
// water triangles ("volumes": a plane with a depth below it), indexed by the
// playfield's cells, and the one question the floor query asks of them.
#include "geometry/outdoor_playfields.hpp"
#include "geometry/terrain.hpp"
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

// Heights of a waterSurface that mean "no water".
inline constexpr float waterAboveAll = -9999;  // the floor point lies above every water of the playfield
inline constexpr float waterNone = -100000;    // no water over the point
inline constexpr float waterUnlimitedDepth = 100000;

struct waterSurface {
  float height = waterNone;
  vec3 normal{};
  std::uint32_t kind = 0;
};

struct waterVolume {
  std::array<vec3, 3> vertices{};  // ordered so that the normal points up
  vec3 normal{};
  float plane = 0;                // −(normal · first vertex)
  std::array<float, 6> bounds{};  // min x, y, z, max x, y, z
  std::uint32_t kind = 0;         // the polygon's kind with bit 0 cleared
  float clipOffset = 0;           // the polygon's depth

  // The water height over the point (strictly inside, below the top), or 0.
  double height(const vec3& p) const;
};

struct waterZone {
  std::vector<std::uint32_t> volumes;
  float maxHeight = -1;
};

struct sceneWater {
  std::vector<waterVolume> volumes;
  std::vector<waterZone> zones;  // one per cell of the playfield
  float maxHeight = 0;

  // The water over a floor point of the given cell for a position at height y.
  waterSurface surface(std::size_t cell, float y, const vec3& floorPoint) const;
};

// Reads the water polygons of an outdoor playfield record (1000001, format 1).
result<sceneWater> readSceneWater(std::string_view payload, const scenePlayfield& playfield, const terrain& ground);

}  // namespace qv
