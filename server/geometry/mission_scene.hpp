#pragma once
// The collision world of a dungeon (a mission world or a static interior):
// the room library's ground tilemap and the rooms set down in it, each a
// template of the library at a position and a quarter-turn rotation with the
// template's surface. Immutable once built and connected.
#include "geometry/dungeon_library.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/surface.hpp"
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// A quarter turn by k (taken modulo 4): (x, y, z) → (z, y, −x), (−x, y, −z)
// or (−z, y, x) for k = 1, 2, 3.
vec3 quarterTurn(int k, const vec3& v);

// The centre of the middle tile of a span, plus one unit.
float middleOffset(std::uint16_t span, float spacing);

struct placedRoom {
  const dungeonRoom* roomTemplate = nullptr;  // in the scene's library
  vec3 position{};                            // scene frame
  int rotation = 0;                           // quarter turns
  const sceneSurface* surface = nullptr;      // in the geometry's cache

  std::uint16_t spanX() const { return std::uint16_t(roomTemplate->bounds[2] - roomTemplate->bounds[0]); }
  std::uint16_t spanZ() const { return std::uint16_t(roomTemplate->bounds[3] - roomTemplate->bounds[1]); }

  // Scene frame to the frame the template's surface was authored in, and back.
  vec3 templatePoint(const vec3& p) const;
  vec3 globalPoint(const vec3& q) const;
  // Scene frame to the room's tile frame (x and z over its own tiles from 0).
  vec3 tilePoint(float spacing, const vec3& p) const;
};

// A passage between two placed rooms (indices into the scene's rooms).
struct roomLink {
  std::array<std::size_t, 2> rooms{};
  vec3 position{};
  int direction = 0;  // facing of the first room's door
};

struct missionScene {
  std::shared_ptr<const dungeonLibrary> library;  // owns the ground and the templates
  std::vector<placedRoom> rooms;                  // in layout (or library) order
  std::vector<roomLink> links;
  std::optional<std::size_t> entrance;  // the room of the exterior portal
  vec3 exitPosition{};
  int exitDirection = 0;

  const dungeonTilemap& ground() const { return library->ground; }

  // The first room (in order) whose tile under the point holds its height,
  // within half a unit below the floor or above the ceiling; null for none.
  const placedRoom* roomAt(const vec3& p) const;
  // Writes the floor point and normal under p (outside every room: y 0, the
  // normal untouched).
  void floor(vec3& floorOut, vec3& normalOut, const vec3& p) const;
  sceneHit line(const vec3& start, const vec3& end) const;
  sceneHit sphere(float radius, const vec3& centre) const;
  // A standing point in the entrance room: its middle tile, else the first
  // walkable tile column by column; zero without one.
  vec3 safePosition() const;

  // A door of `room` by its place code: its direction (quarter turns) and
  // its position in the scene.
  std::pair<int, vec3> portal(const placedRoom& room, std::uint16_t placeCode) const;
  // Pairs the portals of the rooms placed from `layout` into links, finds
  // the one exterior portal and checks that every room can be reached.
  error connectRooms(const missionLayout& layout);
};

}  // namespace qv
