// The movement against a collision world: the collision body and what worn
// items do to it, surface alignment (steps, walls, falls, water, steep
// faces, jumps), flight and body orientation, and the dungeon room guard.
#include "movement/collision.hpp"
#include "movement/integration.hpp"
#include "movement/surface.hpp"

#include "fixture.hpp"
#include "geometry/scene_fixture.hpp"
#include "world/character_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace testing_movement;
using namespace scenetest;

constexpr std::uint32_t field = outdoorID;  // 160 × 160, terrain at 10
constexpr std::uint32_t interior = 30;      // a static interior of three rooms
constexpr std::uint32_t missionWorld = 7000;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The body models: 5001 to 5003 for breed 1 sex 2 (radius and offset y of
// b = 9: 0.454374), a large one for the radius cap, and two shapes.
constexpr std::uint32_t largeModel = 5100;
constexpr std::uint32_t skiffModel = 5310;
constexpr std::uint32_t kiteModel = 5311;
constexpr std::uint32_t skiffMonster = 31010;
constexpr std::uint32_t kiteMonster = 31011;
const float bodyRadius = modelSphereLength(9);

// Item templates with wear functions (type 2, subtype 14). Wear functions
// count only for an item in a slot it fits, and shapes, base sizes and
// flight are no stat modifiers, so the test gear is made of backpacks that
// may be worn on the whole armour page.
constexpr std::uint32_t sizeRing = 800;  // 53012 on stat 360: +10 (QL 1) .. +30 (QL 101)
constexpr std::uint32_t sizeRingHigh = 801;
constexpr std::uint32_t skiffShape = 802;     // 53060: the skiff monster
constexpr std::uint32_t kiteShape = 803;      // 53060: the kite monster
constexpr std::uint32_t flightCharm = 804;    // 53138
constexpr std::uint32_t baseSizeCharm = 805;  // 53110 on stat 360: base 40
constexpr std::uint32_t wearable = 51022;
constexpr std::uint32_t wornPack = 51017;
constexpr std::uint32_t flyingVehicle = 117322;  // a vehicle fits slot 1 whatever it carries

// Cell 5 (x, z 40..80): a platform 0.3 high over x 50..55 and a wall at
// x = 70 facing −x. Cell 6 (x 80..120, z 40..80): a steep face at x = 90
// (normal y 0.196) and a ceiling at 12.5 over x 100..110. Water 1.5 deep
// over cell 8 and 1.0 deep over cell 9.
worldFiles collisionFiles() {
  worldFiles f;
  const std::uint32_t deep = 100u << 5;
  f.outdoor(field, 1,
            {{deep, {{2, 11.5f, 82}, {38, 11.5f, 82}, {2, 11.5f, 118}}, {{0, 1, 2}}},
             {deep, {{42, 11, 82}, {78, 11, 82}, {42, 11, 118}}, {{0, 1, 2}}}});
  tools::surfaceMesh cell5, cell6;
  addFloor(cell5, 10.3f, 50, 55, 40, 80);
  addQuad(cell5, {50, 10, 40}, {50, 10, 80}, {50, 10.3f, 80}, {50, 10.3f, 40});
  addQuad(cell5, {70, 0, 40}, {70, 0, 80}, {70, 20, 80}, {70, 20, 40});
  addQuad(cell6, {90, 10, 40}, {90, 10, 80}, {90.5f, 12.5f, 80}, {90.5f, 12.5f, 40});
  addQuad(cell6, {100, 12.5f, 40}, {110, 12.5f, 40}, {110, 12.5f, 80}, {100, 12.5f, 80});
  f.add(resourceSurface, field * 65536 + 5, surfaceOf(cell5), 4);
  f.add(resourceSurface, field * 65536 + 6, surfaceOf(cell6), 4);
  for (std::uint32_t id : {5001u, 5002u, 5003u}) f.add(resourceCollisionModel, id, tools::modelRecord(9, 9));
  f.add(resourceCollisionModel, largeModel, tools::modelRecord(36, 15));
  f.add(resourceCollisionModel, skiffModel, tools::modelRecord(15, 20));
  f.add(resourceCollisionModel, kiteModel, tools::modelRecord(12, 14));

  // Interior 30: rooms 0 (x, z 0..10), 1 (x 10..20) and 2 (z 10..20), all
  // with floors at 1; doors link 0 with 1 only. Room 0's middle tile (2, 2)
  // is walkable.
  constexpr std::int16_t nearSide = (2 << 2) | 2;
  const auto floorOver = [](float x0, float x1, float z0, float z1) {
    tools::surfaceMesh m;
    addFloor(m, 1, x0, x1, z0, z1);
    return m;
  };
  f.library(interior, 15, 5,
            {room({0, 0, 5, 5}, {6, 1, 6}, {{1, nearSide}}), room({5, 0, 10, 5}, {16, 1, 6}),
             room({10, 0, 15, 5}, {6, 1, 16})},
            {{0, floorOver(0, 10, 0, 10)}, {1, floorOver(10, 20, 0, 10)}, {2, floorOver(0, 10, 10, 20)}});
  return f;
}

class CollisionTest : public ::testing::Test, public movementFixture {
 protected:
  CollisionTest() {
    PlayerBody body;
    body.Breed = 1;
    body.Sex = 2;
    body.Meshes = {5001, 5002, 5003};
    content.PlayerAppearances.Bodies.push_back(body);
    for (auto [monster, model] : {std::pair{skiffMonster, skiffModel}, std::pair{kiteMonster, kiteModel}}) {
      Monster& m = monsters.emplace_back();
      m.MonsterData = monster;
      m.Stats[12] = model;
    }
    for (const Monster& m : monsters) content.MonstersByData[m.MonsterData] = &m;
    content.Playfields[field].Outdoor = true;
    wearItem(sizeRing, 1, {function(53012, {360, 10})});
    wearItem(sizeRingHigh, 101, {function(53012, {360, 30})});
    content.ItemFamilies[sizeRing] = {sizeRing, sizeRingHigh};
    content.ItemFamilies[sizeRingHigh] = {sizeRing, sizeRingHigh};
    wearItem(skiffShape, 1, {function(53060, {std::int32_t(skiffMonster)})});
    wearItem(kiteShape, 1, {function(53060, {std::int32_t(kiteMonster)})});
    wearItem(flightCharm, 1, {function(53138, {})});
    wearItem(baseSizeCharm, 1, {function(53110, {360, 40})});
    wearItem(flyingVehicle, 30, {function(53060, {std::int32_t(skiffMonster)})});
    wearables.back().HeaderWords[0] = wearable;

    geometry = geometryOf(collisionFiles());
    auto scene = geometry->staticDungeon(interior);
    EXPECT_TRUE(scene) << scene.error().message();
    geometry->interiors.emplace(interior, std::make_shared<const missionScene>(std::move(*scene)));
  }

  static ItemFunction function(std::uint32_t id, std::vector<std::int32_t> arguments) {
    ItemFunction f;
    f.ID = id;
    for (std::int32_t a : arguments) {
      ItemArgument argument;
      argument.Integer = a;
      f.Arguments.push_back(argument);
    }
    return f;
  }

  void wearItem(std::uint32_t id, std::uint32_t quality, std::vector<ItemFunction> functions) {
    Item& r = wearables.emplace_back();
    r.ID = id;
    r.HeaderWords[0] = wornPack;
    r.Quality = quality;
    r.Stats.Pairs = {{30, 13}, {298, 0xFFFF}};  // Carry, Wear and Use; every armour slot
    ItemSection s;
    s.Type = 2;
    s.Subtype = 14;
    s.Functions = std::move(functions);
    r.Sections.push_back(std::move(s));
    content.ItemsByID[id] = &r;
  }

  static carriedItem worn(std::uint32_t slot, std::uint32_t template_, std::uint32_t quality = 1) {
    return {slot, wornPack, template_, quality, 1};
  }

  // A walking player standing on the outdoor terrain at (x, 10.01, z).
  character walker(float x, float z, float y = 10.01f) {
    character c = player();
    c.playfield = field;
    c.geometry = geometry;
    c.position = {x, y, z};
    c.movement->previousPosition = c.position;
    return c;
  }

  character inInterior(vec3 p) {
    character c = player();
    c.playfield = interior;
    c.geometry = geometry;
    c.position = p;
    return c;
  }

  std::deque<Monster> monsters;
  std::deque<Item> wearables;
  std::shared_ptr<sceneGeometry> geometry;
};

TEST(CollisionDirection, UnitVectorOrZero) {
  EXPECT_EQ(collisionDirection({0, 0, 0}), (vec3{0, 0, 0}));
  EXPECT_EQ(collisionDirection({5e-9f, 0, 0}), (vec3{0, 0, 0}));
  const vec3 d = collisionDirection({3, 0, 4});
  EXPECT_FLOAT_EQ(d[0], 0.6f);
  EXPECT_FLOAT_EQ(d[2], 0.8f);
  // Tiny but non-zero vectors still come out of unit length.
  const vec3 tiny = collisionDirection({3e-5f, 0, 4e-5f});
  EXPECT_NEAR(std::hypot(tiny[0], tiny[2]), 1, 1e-6);
}

TEST_F(CollisionTest, BodySizeFollowsHeightVehicleAndShapes) {
  struct row {
    const char* name;
    std::uint16_t height;
    std::vector<carriedItem> items;
    float scale;
    std::uint32_t mesh;
  };
  const row rows[] = {
      {"height 0", 0, {}, 1, 5002},
      {"height 10", 10, {}, 0.2f, 5002},
      {"height 180", 180, {}, 1.8f, 5002},
      // The flying vehicle sets the base to 20 and puts on its shape, whose
      // floor of 20 no longer holds once the size check runs.
      {"vehicle", 180, {{1, wearable, flyingVehicle, 30, 1}}, 0.2f, skiffModel},
      {"shape change", 0, {worn(17, skiffShape)}, 1, skiffModel},
      {"second shape ignored", 0, {worn(17, skiffShape), worn(18, kiteShape)}, 1, skiffModel},
      {"no fitting slot", 0, {worn(2, skiffShape)}, 1, 5002},
      {"slots 6 and 8 skipped", 0, {worn(6, skiffShape), worn(8, kiteShape)}, 1, 5002},
      {"inventory skipped", 0, {worn(70, skiffShape)}, 1, 5002},
  };
  for (const row& r : rows) {
    character c = walker(20, 20);
    c.height = r.height;
    const collisionSphere s = collisionBody(tables, c, r.items);
    const collisionSphere model = *geometry->model(r.mesh);
    EXPECT_EQ(c.body->mesh, r.mesh) << r.name;
    EXPECT_FLOAT_EQ(c.body->scale, r.scale) << r.name;
    EXPECT_FLOAT_EQ(s.radius, model.radius * r.scale) << r.name;
    EXPECT_FLOAT_EQ(s.offset[1], model.offset[1] * r.scale) << r.name;
    EXPECT_EQ(s.offset[0], model.offset[0]) << r.name;
  }
}

TEST_F(CollisionTest, WearFunctionsChangeTheBody) {
  character c = walker(20, 20);
  collisionBody(tables, c, {});
  const float radius = c.body->sphere.radius;

  // A size bonus by quality between the family's templates: QL 51 → +20.
  wearCollisionBody(tables, c, worn(17, sizeRing, 51), false);
  EXPECT_EQ(c.body->bonus, 20);
  EXPECT_FLOAT_EQ(c.body->scale, 1.2f);
  EXPECT_FLOAT_EQ(c.body->sphere.radius, radius * 1.2f);
  wearCollisionBody(tables, c, worn(17, sizeRing, 51), true);
  EXPECT_EQ(c.body->bonus, 0);
  EXPECT_FLOAT_EQ(c.body->scale, 1);

  // Base size: set, then from the height again.
  wearCollisionBody(tables, c, worn(17, baseSizeCharm), false);
  EXPECT_EQ(c.body->base, 40);
  EXPECT_FLOAT_EQ(c.body->scale, 0.4f);
  wearCollisionBody(tables, c, worn(17, baseSizeCharm), true);
  EXPECT_EQ(c.body->base, 100);

  // A shape of another monster is not taken off; the worn one is, back to
  // the body of the character's fatness (2 here).
  c.appearance |= 2 << 2;
  wearCollisionBody(tables, c, worn(17, kiteShape), false);
  EXPECT_EQ(c.body->form, kiteMonster);
  EXPECT_EQ(c.body->mesh, kiteModel);
  wearCollisionBody(tables, c, worn(17, skiffShape), true);
  EXPECT_EQ(c.body->mesh, kiteModel);
  wearCollisionBody(tables, c, worn(17, kiteShape), true);
  EXPECT_EQ(c.body->form, 0u);
  EXPECT_EQ(c.body->mesh, 5003u);

  // Size at the floors: base + bonus ≤ 1 is 0.01, 0.2 while a shape goes on.
  c.body->bonus = -150;
  wearCollisionBody(tables, c, worn(17, sizeRing, 1), true);
  EXPECT_FLOAT_EQ(c.body->scale, 0.01f);
  wearCollisionBody(tables, c, worn(17, skiffShape), false);
  EXPECT_FLOAT_EQ(c.body->scale, 0.2f);

  // wearEffects leaves an unbuilt body alone.
  character fresh = walker(20, 20);
  wearEffects(tables, fresh, worn(17, sizeRing, 51), false);
  EXPECT_FALSE(fresh.body);
}

TEST_F(CollisionTest, AlignmentAgainstTheWorld) {
  struct row {
    const char* name;
    vec3 from;
    vec3 to;
    bool placed;
    vec3 expected;
    bool falling = false;
  };
  const float r = bodyRadius;
  const row rows[] = {
      {"standing still", {20, 10.01f, 20}, {20, 10.01f, 20}, true, {20, 10.01f, 20}},
      {"hovering a little is snapped down", {20, 10.05f, 20}, {20, 10.05f, 20}, true, {20, 10.01f, 20}},
      {"below the ground is lifted", {20, 9.8f, 20}, {20, 9.8f, 20}, true, {20, 10.01f, 20}},
      {"a step up onto the platform", {49.9f, 10.01f, 60}, {50.5f, 10.01f, 60}, false, {50.5f, 10.31f, 60}},
      {"a wall pushes back", {69, 10.01f, 60}, {69.8f, 10.01f, 60}, false, {70 - r - 0.01f, 10.01f, 60}},
      {"a step through a wall is traced", {69, 10.01f, 60}, {71.5f, 10.01f, 60}, false, {70 - r - 0.01f, 10.01f, 60}},
      {"high above the ground starts a fall", {20, 15, 20}, {20, 15, 20}, true, {20, 15, 20}, true},
      {"out of the playfield's box", {20, 10.01f, 20}, {-5, 10.01f, 20}, false, {20, 10.01f, 20}},
  };
  for (const row& w : rows) {
    character c = walker(w.from[0], w.from[2], w.from[1]);
    c.position = w.to;
    alignSurface(tables, c, w.placed, w.from);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c.position[i], w.expected[i], 1e-4) << w.name << " axis " << i;
    EXPECT_EQ(c.movement->falling, w.falling) << w.name;
  }
}

TEST_F(CollisionTest, AFallEndsOnTheGround) {
  character c = walker(20, 20, 15);
  placePosition(tables, c, {20, 15.5f, 20});
  ASSERT_TRUE(c.movement->falling);
  EXPECT_FLOAT_EQ(c.movement->fallHeight, 15.5f);
  advanceMovement(tables, c, at(1));
  EXPECT_FALSE(c.movement->falling);
  EXPECT_NEAR(c.position[1], 10.01f, 1e-4);
  EXPECT_EQ(c.movement->verticalVelocity, 0);
  EXPECT_NEAR(c.movement->fallHeight, 10.01f, 1e-4);
}

TEST_F(CollisionTest, DeepWaterSwitchesToSwimming) {
  // 1.5 deep: the floor query finds 1.2 of water over the lifted floor.
  character swimmer = walker(10, 90);
  alignSurface(tables, swimmer, true, swimmer.position);
  EXPECT_TRUE(swimmer.movement->deepWater);
  EXPECT_EQ(swimmer.movement->components[0], modeSwim);
  EXPECT_GT(swimmer.position[1], 10.01f);  // rising towards the surface

  // Out of the water again: action 31, back on foot.
  placePosition(tables, swimmer, {20, 10.01f, 20});
  EXPECT_FALSE(swimmer.movement->deepWater);
  EXPECT_EQ(swimmer.movement->components[0], modeWalk);

  character wader = walker(50, 90);
  alignSurface(tables, wader, true, wader.position);
  EXPECT_FALSE(wader.movement->deepWater);
  EXPECT_EQ(wader.movement->components[0], modeWalk);

  // Flying over deep water never swims.
  character flyer = walker(10, 90);
  flyer.movement->components[0] = modeFly;
  alignSurface(tables, flyer, true, flyer.position);
  EXPECT_FALSE(flyer.movement->deepWater);
}

TEST_F(CollisionTest, ASteepFaceAheadStopsTheMove) {
  struct row {
    const char* name;
    vec3 position;
    bool stopped;
  };
  const row rows[] = {
      {"steep face ahead", {89.5f, 10.01f, 60}, true},
      {"nothing ahead", {85, 10.01f, 60}, false},
  };
  for (const row& w : rows) {
    character c = walker(w.position[0], w.position[2]);
    c.rotation = {0, std::sin(0.25f * 3.14159265f), 0, std::cos(0.25f * 3.14159265f)};  // facing +x
    c.movement->velocity = {1.5f, 0, 0};
    c.movement->speed = 1.5f;
    guardSteepMovement(tables, c, c.position);
    EXPECT_EQ(c.movement->speed == 0, w.stopped) << w.name;
    EXPECT_EQ(c.movement->velocity == (vec3{0, 0, 0}), w.stopped) << w.name;
  }
}

TEST_F(CollisionTest, JumpsAreLoweredUnderACeiling) {
  character open = walker(20, 20);
  const characterStats base = baseStats(stats, open);
  const auto full = static_cast<float>(1 + 0.005 * (double(base.Abilities.Strength) + base.Abilities.Agility));
  struct row {
    const char* name;
    character c;
    float height;
  };
  row rows[] = {
      {"open sky", open, full}, {"ceiling 2.49 above", walker(105, 60), 0.49f},  // 12.5 − 10.01 − 2 × scale 1
  };
  for (row& w : rows) {
    EXPECT_TRUE(action(tables, w.c, 13)) << w.name;
    EXPECT_NEAR(w.c.movement->jumpHeight, w.height, 1e-4) << w.name;
    EXPECT_NEAR(w.c.movement->verticalVelocity, std::sqrt(40 * w.height), 1e-3) << w.name;
    EXPECT_TRUE(w.c.movement->falling) << w.name;
    // A second jump while in the air does nothing.
    const float before = w.c.movement->verticalVelocity;
    jump(tables, w.c);
    EXPECT_EQ(w.c.movement->verticalVelocity, before) << w.name;
  }
  // The jump lands on the ground again, ending the jump action.
  character c = walker(20, 20);
  action(tables, c, 13);
  advanceMovement(tables, c, at(2));
  EXPECT_FALSE(c.movement->falling);
  EXPECT_EQ(c.movement->jumpHeight, 0);
  EXPECT_EQ(c.movement->components[9], 1);
  EXPECT_NEAR(c.position[1], 10.01f, 1e-4);
}

TEST_F(CollisionTest, FlightIsEnteredAndLeft) {
  character c = walker(20, 20);
  changeFlight(tables, c, false);
  EXPECT_EQ(c.movement->components[0], modeFly);
  EXPECT_EQ(c.movement->orientation, 4u);
  EXPECT_NEAR(c.position[1], 10.51f, 1e-4);
  EXPECT_FALSE(c.movement->falling);  // a flyer never falls

  changeFlight(tables, c, true);
  EXPECT_EQ(c.movement->components[0], modeWalk);
  EXPECT_EQ(c.movement->orientation, 0u);
  EXPECT_TRUE(c.movement->falling);  // lifted 0.1 more, above the ground

  // Through the wear functions of a worn flight item.
  character worn = walker(20, 20);
  wearEffects(tables, worn, CollisionTest::worn(17, flightCharm), false);
  EXPECT_EQ(worn.movement->components[0], modeFly);

  // Swimming, rooted or sitting: nothing changes.
  for (std::uint8_t mode : {modeSwim, modeRooted, modeSit}) {
    character d = walker(20, 20);
    d.movement->components[0] = mode;
    changeFlight(tables, d, false);
    changeFlight(tables, d, true);
    EXPECT_EQ(d.movement->components[0], mode);
    EXPECT_EQ(d.position, (vec3{20, 10.01f, 20}));
  }

  // Leaving through action 23 keeps the free orientation.
  character runner = walker(20, 20);
  changeFlight(tables, runner, false);
  action(tables, runner, 23);
  EXPECT_EQ(runner.movement->components[0], modeRun);
  EXPECT_EQ(runner.movement->orientation, 4u);
}

TEST_F(CollisionTest, OrientationFollowsTheMotion) {
  const auto forwardOf = [](const character& c) { return bodyAxes(c.rotation).first; };
  struct row {
    const char* name;
    std::uint32_t orientation;
    vec3 velocity;
    std::int32_t direction;
    quaternion rotation;
    vec3 forward;
  };
  const float h = std::sqrt(0.5f);
  const row rows[] = {
      {"upright, moving +x", 0, {2, 1, 0}, 1, {0, 0, 0, 1}, {1, 0, 0}},
      {"upright, backward keeps facing", 0, {0, 0, -1}, -1, {0, 0, 0, 1}, {0, 0, 1}},
      {"upright, standing keeps the facing", 0, {0, 0, 0}, 1, {0, h, 0, h}, {1, 0, 0}},
      {"upright, facing straight up", 0, {0, 0, 0}, 1, {-h, 0, 0, h}, {0, 0, 1}},
      {"free, climbing", 4, {0, 3, 4}, 1, {0, 0, 0, 1}, {0, 0.6f, 0.8f}},
      {"free, straight up", 4, {0, 2, 0}, 1, {0, 0, 0, 1}, {0, 1, 0}},
  };
  for (const row& w : rows) {
    character c = walker(20, 20);
    c.rotation = w.rotation;
    c.movement->orientation = w.orientation;
    c.movement->velocity = w.velocity;
    c.movement->speed = std::hypot(w.velocity[0], w.velocity[1], w.velocity[2]);
    c.movement->direction = w.direction;
    orientMovement(c);
    const vec3 f = forwardOf(c);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i], w.forward[i], 1e-5) << w.name << " axis " << i;
  }
  // Any other orientation leaves the client's rotation alone.
  character c = walker(20, 20);
  c.rotation = {0.1f, 0.2f, 0.3f, 0.927f};
  c.movement->orientation = 1;
  c.movement->velocity = {1, 0, 0};
  c.movement->speed = 1;
  orientMovement(c);
  EXPECT_EQ(c.rotation, (quaternion{0.1f, 0.2f, 0.3f, 0.927f}));
}

TEST_F(CollisionTest, TheRoomGuardKeepsCharactersInLinkedRooms) {
  struct row {
    const char* name;
    vec3 accepted;  // the last accepted position (none when x < 0)
    vec3 proposed;
    std::optional<vec3> previous;
    bool replaced;
    vec3 expected;
  };
  const row rows[] = {
      {"the first position in a room", {-1, 0, 0}, {15.5f, 1, 5.5f}, std::nullopt, false, {15.5f, 1, 5.5f}},
      {"grid lines are avoided", {5.5f, 1, 5.5f}, {2.005f, 1, 2.995f}, std::nullopt, false, {2.01f, 1, 2.99f}},
      {"into a linked room", {5.5f, 1, 5.5f}, {15.5f, 1, 5.5f}, std::nullopt, false, {15.5f, 1, 5.5f}},
      {"back from the linked room", {15.5f, 1, 5.5f}, {5.5f, 1, 5.5f}, std::nullopt, false, {5.5f, 1, 5.5f}},
      {"into an unlinked room, with a previous position",
       {5.5f, 1, 5.5f},
       {5.5f, 1, 15.5f},
       vec3{5.5f, 1, 8.5f},
       true,
       {5.5f, 1, 8.5f}},
      {"out of every room", {5.5f, 1, 5.5f}, {30.5f, 1, 5.5f}, vec3{5.5f, 1, 6.5f}, true, {5.5f, 1, 6.5f}},
      {"a previous position in no room", {5.5f, 1, 5.5f}, {30.5f, 1, 5.5f}, vec3{40, 1, 40}, true, {6, 1, 6}},
      {"no room yet: the safe point", {-1, 0, 0}, {30.5f, 1, 5.5f}, std::nullopt, true, {6, 1, 6}},
  };
  for (const row& w : rows) {
    character c = inInterior(w.accepted);
    if (w.accepted[0] >= 0) {
      vec3 start = w.accepted;
      ASSERT_FALSE(vetoPosition(tables, c, start, nullptr)) << w.name;
    }
    vec3 p = w.proposed;
    EXPECT_EQ(vetoPosition(tables, c, p, w.previous ? &*w.previous : nullptr), w.replaced) << w.name;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], w.expected[i], 1e-5) << w.name << " axis " << i;
  }

  // A refused position equal to the last accepted one backs off against
  // the facing by 0.025 r².
  character c = inInterior({5.5f, 1, 5.5f});
  vec3 p{5.5f, 1, 5.5f};
  ASSERT_FALSE(vetoPosition(tables, c, p, nullptr));
  c.roomState->room = 2;  // as if the accepted position lay in the unlinked room
  vec3 same = p;
  EXPECT_TRUE(vetoPosition(tables, c, same, nullptr));
  const float r = collisionBody(tables, c).radius;
  EXPECT_NEAR(same[0], 5.5f, 1e-6);
  EXPECT_NEAR(same[2], 5.5f - 0.025f * r * r, 1e-6);

  // Coordinates that are no number go to the far edge, which lies in no
  // room: the character backs off from its last place, away from there.
  character lost = inInterior({5.5f, 1, 5.5f});
  vec3 accepted = lost.position;
  ASSERT_FALSE(vetoPosition(tables, lost, accepted, nullptr));
  vec3 q{nan, nan, 5.5f};
  EXPECT_TRUE(vetoPosition(tables, lost, q, nullptr));
  EXPECT_LT(q[0], 5.5f);
  EXPECT_GT(q[0], 5.5f - 0.05f * r);
  EXPECT_EQ(q[1], 1);
  EXPECT_EQ(q[2], 5.5f);
}

TEST_F(CollisionTest, AMoveIntoAnUnlinkedRoomIsPutBack) {
  // The client says it stands in room 2; the body stays where it was.
  character c = inInterior({5.5f, 1.01f, 5.5f});
  placePosition(tables, c, {5.5f, 1.01f, 6.5f});
  placeMovement(tables, c, {5.5f, 1.01f, 15.5f}, c.rotation);
  EXPECT_NEAR(c.position[2], 6.5f, 1e-5);
  EXPECT_NEAR(c.position[1], 1.01f, 1e-5);
  placeMovement(tables, c, {15.5f, 1.01f, 5.5f}, c.rotation);
  EXPECT_NEAR(c.position[0], 15.5f, 1e-5);
}

}  // namespace
}  // namespace qv
