// The geometry the generator writes into the embedded asset tree decodes
// record by record and agrees with itself and with the game content.
#include "assets/game_database.hpp"
#include "gamedata/load.hpp"
#include "geometry/model_sphere.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/surface.hpp"
#include "geometry/terrain.hpp"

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
  // The training grounds are flat at 14, so arrivals 0.75 above stand on them.
  for (std::uint32_t pf : {950u, 952u, 954u}) EXPECT_FLOAT_EQ(*terrainGrids->at(pf).elevation(60, 82.5f), 14.0f);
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
  EXPECT_NEAR(normalY.at(base + 33), 0, 1e-6);  // wall
  EXPECT_NEAR(normalY.at(base + 34), 1, 1e-6);  // bridge floor
  EXPECT_NEAR(normalY.at(base + 35), 0.6, 1e-4);  // ramp
  EXPECT_NEAR(normalY.at(base + 43), 0.2, 1e-3);  // steep face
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
  EXPECT_NEAR(body->offset[1], 1.22, 0.01);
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
