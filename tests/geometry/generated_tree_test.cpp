// The geometry the generator writes into the embedded asset tree decodes
// record by record and agrees with itself and with the game content.
#include "assets/game_database.hpp"
#include "gamedata/load.hpp"
#include "geometry/dungeon_library.hpp"
#include "geometry/model_sphere.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/surface.hpp"
#include "geometry/terrain.hpp"
#include "geometry/water.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace qv {
namespace {

struct generatedTree : testing::Test {
  static void SetUpTestSuite() {
    auto t = readTerrain(embeddedFiles().sub("assets"));
    ASSERT_TRUE(t) << t.error().message();
    terrainGrids = new terrainMap(std::move(*t));
    auto d = readGameDatabase(embeddedFiles().sub("assets"));
    ASSERT_TRUE(d) << d.error().message();
    db = new gameDatabase(std::move(*d));
  }
  static void TearDownTestSuite() {
    delete terrainGrids;
    delete db;
  }
  static std::vector<std::uint32_t> ids(std::uint32_t type) {
    std::vector<std::uint32_t> out;
    for (const auto& [key, _] : db->positions()) {
      if (std::uint32_t(key >> 32) == type) out.push_back(std::uint32_t(key));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static inline terrainMap* terrainGrids = nullptr;
  static inline gameDatabase* db = nullptr;
};

TEST_F(generatedTree, OutdoorPlayfieldsMatchTheirTerrain) {
  auto fields = outdoorPlayfields(*db);
  ASSERT_TRUE(fields) << fields.error().message();
  const std::set<std::uint32_t> outdoor{152, 505, 540, 705, 800, 950, 952, 954};
  std::set<std::uint32_t> got;
  for (const auto& [id, p] : *fields) got.insert(id);
  EXPECT_EQ(got, outdoor);
  for (const auto& [id, p] : *fields) {
    SCOPED_TRACE(id);
    auto record = db->read(resourcePlayfield, id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->format, 1u);  // the water reader accepts only format 1
    ASSERT_TRUE(terrainGrids->contains(id));
    const terrain& t = terrainGrids->at(id);
    EXPECT_EQ(t.boundsWidth, p.cellsX * 10);
    EXPECT_EQ(t.boundsHeight, p.cellsZ * 10);
    EXPECT_EQ(t.spacing, 4.0f);
    EXPECT_FLOAT_EQ(p.sizeX, float(t.boundsWidth) * t.spacing);
    EXPECT_FLOAT_EQ(p.cellWidth, 40.0f);
    for (int j = 0; j < t.boundsHeight; ++j) {
      for (int i = 0; i < t.boundsWidth; ++i) {
        ASSERT_LE(*t.elevation(float(i) * t.spacing, float(j) * t.spacing), 129.0f);  // the outdoor height cap
      }
    }
  }
  EXPECT_EQ(terrainGrids->size(), outdoor.size());
  // The training grounds are flat at 14.75, where the default characters stand.
  for (std::uint32_t pf : {950u, 952u, 954u}) {
    EXPECT_FLOAT_EQ(*terrainGrids->at(pf).elevation(60, 82.5f), 14.75f);
    EXPECT_FLOAT_EQ(*terrainGrids->at(pf).elevation(52.625f, 56.875f), 14.75f);
  }
  // 505: the hill's top and the cliff.
  const terrain& reach = terrainGrids->at(505);
  EXPECT_FLOAT_EQ(*reach.elevation(248, 248), 30.0f);
  EXPECT_FLOAT_EQ(*reach.elevation(115, 50), 10.0f);
  EXPECT_FLOAT_EQ(*reach.elevation(121, 50), 16.0f);
}

TEST_F(generatedTree, EverySurfaceDecodes) {
  const auto surfaces = ids(resourceSurface);
  ASSERT_FALSE(surfaces.empty());
  std::map<std::uint32_t, float> normalY;  // surface id → y of its first triangle's normal
  for (std::uint32_t id : surfaces) {
    SCOPED_TRACE(id);
    auto r = db->read(resourceSurface, id);
    ASSERT_TRUE(r);
    auto s = decodeSceneSurface(r->payload, r->format);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->primary);
    EXPECT_FALSE(s->invisible);
    s->primary->initialize();
    normalY[id] = s->primary->groups[0].geometry[0].normal[1];
    if (id == 505 * 65536 + 34) {
      EXPECT_GT(s->primary->nodes.size(), 1u);  // the tessellated bridge
    }
  }
  const std::uint32_t base = 505 * 65536;
  EXPECT_NEAR(normalY.at(base + 33), 0, 1e-6);    // wall
  EXPECT_NEAR(normalY.at(base + 34), 1, 1e-6);    // bridge floor
  EXPECT_NEAR(normalY.at(base + 35), 0.6, 1e-4);  // ramp
  EXPECT_NEAR(normalY.at(base + 43), 0.2, 1e-3);  // steep face
}

TEST_F(generatedTree, RoomLibrariesDecodeWithTheirRoomSurfaces) {
  struct testCase {
    std::uint32_t library;
    std::size_t rooms;
    std::vector<std::uint32_t> surfaced;  // rooms with a surface
  };
  const testCase cases[] = {
      {331, 38, {0, 37}}, {1180, 1, {0}}, {1183, 1, {0}}, {1186, 1, {0}}, {1191, 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto lib = readDungeonLibrary(*db, c.library);
    ASSERT_TRUE(lib) << lib.error().message();
    ASSERT_EQ(lib->rooms.size(), c.rooms);
    EXPECT_EQ(lib->ground.spacing, 2.0f);
    for (std::uint32_t room : c.surfaced) {
      SCOPED_TRACE(room);
      const dungeonRoom& r = lib->rooms[room];
      EXPECT_EQ(r.position, (vec3{10, 1, 10}));
      EXPECT_FALSE(r.water);
      EXPECT_FLOAT_EQ(r.minHeight, 1);  // floor step 10 at scale 0.1
      auto record = db->read(resourceSurface, c.library * 65536 + room);
      ASSERT_TRUE(record);
      auto s = decodeSceneSurface(record->payload, record->format);
      ASSERT_TRUE(s) << s.error().message();
      // The room's floor at y = 1 over x, z 0..20 in its own frame, and the ground agrees.
      const sceneHit h = s->primary->floor(10, {15, 5, 5});
      ASSERT_TRUE(h.hit);
      EXPECT_FLOAT_EQ(h.point[1], 1);
      EXPECT_FLOAT_EQ(lib->ground.floor(15, 0, 5).first, 1);
    }
  }
  // The mission library's two placed rooms and their portals (side 2 of row 0).
  auto lib = readDungeonLibrary(*db, 331);
  ASSERT_TRUE(lib);
  using doors = std::vector<std::pair<std::int16_t, std::int16_t>>;
  EXPECT_EQ(lib->rooms[0].doors, (doors{{-1, 30}, {-1, 10}}));
  EXPECT_EQ(lib->rooms[37].doors, (doors{{-1, 10}}));
  EXPECT_EQ(lib->rooms[37].bounds, (std::array<std::uint16_t, 4>{10, 0, 20, 10}));
}

TEST_F(generatedTree, TheTestFieldHasWater) {
  auto fields = outdoorPlayfields(*db);
  ASSERT_TRUE(fields);
  for (const auto& [id, field] : *fields) {
    SCOPED_TRACE(id);
    auto w = readSceneWater(db->read(resourcePlayfield, id)->payload, field, terrainGrids->at(id));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->volumes.empty(), id != 505);
  }
  auto w = readSceneWater(db->read(resourcePlayfield, 505)->payload, fields->at(505), terrainGrids->at(505));
  ASSERT_TRUE(w);
  // The pond at 11, depth 3, kind 2, over ground at 10 (cell 11: x, z 40..80).
  const waterSurface pond = w->surface(11, 10.5f, {60, 10, 50});
  EXPECT_FLOAT_EQ(pond.height, 11);
  EXPECT_EQ(pond.kind, 2u);
  // The stream from 12 down to 10 (kind 3, sloped: kind 2 once bit 0 is cleared).
  const waterSurface stream = w->surface(12, 10.5f, {88, 10, 45});
  EXPECT_GT(stream.height, 11.5f);
  EXPECT_EQ(stream.kind, 2u);
  EXPECT_LT(stream.normal[1], 1);
  // The fan at 10.5 of kind 0.
  const waterSurface fan = w->surface(21, 10, {50, 10, 104});
  EXPECT_FLOAT_EQ(fan.height, 10.5f);
  EXPECT_EQ(fan.kind, 0u);
}

TEST_F(generatedTree, EveryModelDecodesAndEveryBodyHasOne) {
  const auto models = ids(resourceCollisionModel);
  for (std::uint32_t id : models) {
    SCOPED_TRACE(id);
    auto r = db->read(resourceCollisionModel, id);
    ASSERT_TRUE(r);
    auto s = decodeModelSphere(r->payload);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_GT(s->radius, 0);
  }
  auto body = decodeModelSphere(db->read(resourceCollisionModel, 5001)->payload);
  ASSERT_TRUE(body);
  // The sphere rests on the model's origin: a standing character's position is its feet.
  EXPECT_EQ(body->offset[1], body->radius);
  EXPECT_NEAR(body->radius, 0.51, 0.01);

  // The content names these meshes; a missing model stops the server at the
  // first collision-body build.
  auto c = std::make_unique<gameContent>();
  error e = loadGameContent(embeddedFiles().sub("gamedata"), *c);
  ASSERT_TRUE(e.ok()) << e.message();
  for (const auto& b : c->PlayerAppearances.Bodies) {
    for (auto mesh : b.Meshes) EXPECT_TRUE(db->contains(resourceCollisionModel, mesh)) << "body mesh " << mesh;
  }
  for (const auto& m : c->MonsterRecords) {
    if (const auto model = m.Stats.find(12); model != m.Stats.end()) {
      EXPECT_TRUE(db->contains(resourceCollisionModel, model->second)) << "monster " << m.MonsterData;
    }
  }
}

}  // namespace
}  // namespace qv
