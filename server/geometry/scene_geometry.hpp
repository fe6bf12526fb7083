#pragma once
// The collision world of the whole server, built once at start and shared by
// every zone: the client's resource database, the outdoor playfields' cell
// grids, the terrain, the static interiors, the registry of mission scenes
// and the caches that decode surfaces, water and model spheres on first use.
#include "assets/embedded_fs.hpp"
#include "assets/game_database.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/mission_scene.hpp"
#include "geometry/model_sphere.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/scene_cache.hpp"
#include "geometry/surface.hpp"
#include "geometry/terrain.hpp"
#include "geometry/vector.hpp"
#include "geometry/water.hpp"
#include "task/error.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace qv {

struct gameContent;

// The playfields whose interiors are built at start from their room libraries.
inline constexpr std::array<std::uint32_t, 4> staticInteriors{1180, 1183, 1186, 1191};

class sceneGeometry {
 public:
  sceneGeometry(gameDatabase db, std::map<std::uint32_t, scenePlayfield> fields);
  sceneGeometry(const sceneGeometry&) = delete;
  sceneGeometry& operator=(const sceneGeometry&) = delete;

  gameDatabase database;
  std::map<std::uint32_t, scenePlayfield> playfields;
  sceneCache<std::optional<sceneSurface>> surfaces;
  sceneCache<sceneWater> waters;
  sceneCache<collisionSphere> models;
  // Set by start-up after construction, before the geometry is shared.
  std::shared_ptr<const terrainMap> terrain;
  std::map<std::uint32_t, std::shared_ptr<const qv::missionScene>> interiors;
  // The playfield table that mission worlds must not collide with; null: the
  // process-wide game content.
  const gameContent* content = nullptr;

  // --- cached resources (a failure is kept and answered again) ---
  // A surface by id (playfield × 65536 + cell, or library × 65536 + room);
  // null when the database has no such record.
  result<const sceneSurface*> surface(std::uint32_t id);
  // The water of an outdoor playfield, decoded against its terrain.
  result<const sceneWater*> water(std::uint32_t playfield, const qv::terrain& ground);
  result<collisionSphere> model(std::uint32_t id);

  // --- queries (never fail: a resource that cannot be loaded stops the program) ---
  // The static interior or registered mission scene of the playfield.
  std::shared_ptr<const qv::missionScene> dungeon(std::uint32_t playfield) const;
  sceneHit sphere(std::uint32_t playfield, float radius, const vec3& centre);
  // The first hit among the playfield's surface cells along the segment.
  sceneHit cellLine(std::uint32_t playfield, const vec3& start, const vec3& end);
  sceneHit line(std::uint32_t playfield, const qv::terrain* ground, bool clip, vec3 start, vec3 end);
  waterSurface floor(std::uint32_t playfield, const qv::terrain* ground, vec3& floorOut, vec3& normalOut,
                     const vec3& position);
  // Whether the playfield has collision geometry.
  bool physical(std::uint32_t playfield) const;

  // --- dungeons ---
  result<qv::missionScene> missionScene(const missionLayout& layout);
  result<qv::missionScene> staticDungeon(std::uint32_t id);

  // --- the registry of mission scenes ---
  std::shared_ptr<const qv::missionScene> mission(std::uint32_t world) const;
  error addMission(std::uint32_t world, const missionLayout& layout);
  void removeMission(std::uint32_t world);

  // Closes the resource database once and answers that close's error; later
  // calls do nothing.
  error close();

 private:
  // Guards `missions` only, and only around the map's own operations.
  mutable std::shared_mutex missionsMutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const qv::missionScene>> missions_;
  std::atomic<bool> closed_{false};
};

// A client resource that fails to decode when a query first needs it stops
// the program with the failure's message: queries have no error to return,
// and the embedded data decodes without error.
[[noreturn]] void stopOnLoadFailure(const error& err);
template <typename T>
T loaded(result<T> r) {
  if (!r) stopOnLoadFailure(r.error());
  return *r;
}

// Opens the resource database of the asset tree, reads the outdoor playfields
// and builds the static interiors. The caller sets `terrain` afterwards.
result<std::shared_ptr<sceneGeometry>> readSceneGeometry(const embeddedFS& assets);

// `close` of a geometry that may be absent.
error close(const std::shared_ptr<sceneGeometry>& geometry);

// The box of an outdoor playfield: 0 ≤ x < sizeX, 0 ≤ z < sizeZ, 0 ≤ y < 2000.
// Clips the segment to the rectangle; false when it misses it entirely.
bool clip(const scenePlayfield& field, vec3& start, vec3& end);
// Replaces a position outside the box (by the previous one when given) and
// clamps it inside; true when it did.
bool veto(const scenePlayfield& field, vec3& position, const vec3* previous);

}  // namespace qv
