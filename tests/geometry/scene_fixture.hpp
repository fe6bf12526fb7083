#pragma once
// A small client resource database built in memory for the scene tests: an
// outdoor playfield with terrain, surface cells and water, and room libraries
// for mission scenes and static interiors.
#include "assets/embedded_fs.hpp"
#include "assets/game_database.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"

#include "geometry_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace qv::scenetest {

using tools::point;

// Two triangles (a, b, c) and (a, c, d); the normal points as (b − a) × (c − a).
inline void addQuad(tools::surfaceMesh& m, point a, point b, point c, point d) {
  const auto base = std::uint32_t(m.vertices.size());
  for (const point& p : {a, b, c, d}) m.vertices.push_back(p);
  m.triangles.push_back({base, base + 1, base + 2});
  m.triangles.push_back({base, base + 2, base + 3});
}

// An upward floor quad at height y over [x0, x1] × [z0, z1].
inline void addFloor(tools::surfaceMesh& m, float y, float x0, float x1, float z0, float z1) {
  addQuad(m, {x0, y, z0}, {x0, y, z1}, {x1, y, z1}, {x1, y, z0});
}

inline std::string surfaceOf(const tools::surfaceMesh& m) {
  return tools::surfacePayload(tools::surfaceBody("", tools::surfaceTreeBlock(m, tools::vertexEncoding::f32, 8)));
}

// The outdoor playfield: 160 × 160 units, 4 × 4 cells of 40, flat terrain at
// 10 with a pit vertex at (100, 20) whose neighbours stand at 12.
inline constexpr std::uint32_t outdoorID = 100;
// An outdoor playfield whose record has format 2 and no terrain.
inline constexpr std::uint32_t oddVersionID = 101;
// The room library of the mission scenes.
inline constexpr std::uint32_t libraryID = 20;

struct worldFiles {
  std::vector<tools::resourceRecord> records;

  void add(std::uint32_t type, std::uint32_t id, std::string payload, std::uint32_t format = 1) {
    records.push_back({type, id, format, std::move(payload)});
  }
  embeddedFS tree() const {
    const tools::resourceFiles f = tools::resourceDatabase(records);
    return embeddedFS::fromFiles(
        {{std::string(gameDatabaseIndexPath), f.index}, {std::string(gameDatabaseDataPath), f.data}});
  }

  void outdoor(std::uint32_t id, std::uint32_t format, const std::vector<tools::waterPolygon>& water) {
    add(resourcePlayfield, id, tools::playfieldRecord(id, "field", id, 10, 16, water), format);
    add(resourceTilemap, id, tools::outdoorTilemap(40, 40, 4));
  }

  // A library whose ground is `width` × `depth` walkable tiles of type 1
  // (floor step 10 at scale 0.1: height 1; tileset 1 is 6 high), and a
  // surface for each room that `surfaces` names.
  void library(std::uint32_t id, std::uint16_t width, std::uint16_t depth, const std::vector<tools::roomRecord>& rooms,
               const std::vector<std::pair<std::uint32_t, tools::surfaceMesh>>& surfaces,
               const std::function<void(tools::dungeonGround&)>& adjust = {}) {
    tools::dungeonGround g;
    g.width = width;
    g.depth = depth;
    g.spacing = 2;
    g.scale = 0.1f;
    const std::size_t area = std::size_t(width) * depth;
    g.tiles.assign(area, 1);
    g.floors.assign(area, 10);
    g.ceilings.assign(area, 0);
    g.heights = {0, 60};
    if (adjust) adjust(g);
    add(resourcePlayfield, id, tools::roomLibraryRecord(id, 60000 + id, rooms));
    add(resourceTilemap, 60000 + id, tools::dungeonTilemapRecord(g));
    for (const auto& [room, mesh] : surfaces) add(resourceSurface, id * 65536 + room, surfaceOf(mesh), 4);
  }
};

inline tools::roomRecord room(std::array<std::uint16_t, 4> bounds, point position,
                              std::vector<std::array<std::int16_t, 2>> doors = {}, int rotation = 0) {
  tools::roomRecord r;
  r.flags = std::uint8_t(rotation & 3);
  r.bounds = bounds;
  r.position = position;
  r.doors = std::move(doors);
  return r;
}

inline std::shared_ptr<const terrainMap> outdoorTerrain() {
  tools::terrainGrid g;
  g.playfield = outdoorID;
  g.width = g.height = 42;
  g.boundsWidth = g.boundsHeight = 40;
  g.spacing = 4;
  g.scale = 0.2f;
  g.samples.assign(43 * 43, 50);
  for (int j = 4; j <= 6; ++j) {
    for (int i = 24; i <= 26; ++i) g.samples[std::size_t(j) * 43 + std::size_t(i)] = 60;
  }
  g.samples[5 * 43 + 25] = 50;  // the pit at (100, 20)
  auto m = parseTerrain(tools::terrainFile({g}));
  EXPECT_TRUE(m) << m.error().message();
  return std::make_shared<const terrainMap>(std::move(*m));
}

// Makes a geometry over the records without building the static interiors.
inline std::shared_ptr<sceneGeometry> geometryOf(const worldFiles& files) {
  auto db = readGameDatabase(files.tree());
  EXPECT_TRUE(db) << db.error().message();
  auto fields = outdoorPlayfields(*db);
  EXPECT_TRUE(fields) << fields.error().message();
  auto g = std::make_shared<sceneGeometry>(std::move(*db), std::move(*fields));
  g->terrain = outdoorTerrain();
  return g;
}

}  // namespace qv::scenetest
