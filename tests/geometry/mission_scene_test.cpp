// Dungeon scenes: placement from a layout, the frame transforms, which room
// holds a point, the scene queries, room connections, the registry of
// mission scenes and the static interiors.
#include "geometry/mission_scene.hpp"
#include "geometry/scene_geometry.hpp"

#include "gamedata/load.hpp"
#include "scene_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

using namespace scenetest;

// Door place codes (tile × 4 + side) of a 5 × 5 room.
constexpr std::int16_t nearSide = (2 << 2) | 2;  // −z side of tile (2, 0)
// The tile number is z × 5 + x, so tile (2, 4) is 4 × 5 + 2 = 22 and the code is 22 × 4 + 0 = 88.
// The two low bits hold the side.
constexpr std::int16_t farSide = (22 << 2) | 0;  // +z side of tile (2, 4)

// The room's frame has its origin at the middle offset of 6, not at the corner, so a 10-unit floor
// runs from −6 to 4. Placed at (6, 1, 6), it covers 0 to 10 of the building.
tools::surfaceMesh roomFloor(float y) {
  tools::surfaceMesh m;
  addFloor(m, y, -6, 4, -6, 4);
  return m;
}

// Library 20 over a 20 × 10 ground (spacing 2, floors at 1, tileset 1 six
// high, tileset 2 of the stored maximum height at tile (1, 1), a hole at
// tile (4, 4)); every template stands at (0, 1, 0):
//   0  5 × 5, a platform at 2 over its low-x half
//   1  10 × 5
//   2  5 × 5 with water           3  4 × 5
//   4  5 × 5 without a surface
//   5  5 × 5, portals on both z sides     6  5 × 5, a portal on the +z side
//   7  5 × 5, a portal on the −z side     8  5 × 5, two portals facing each other
worldFiles libraryFiles() {
  // The outdoor world is there for the registry test, as an id missions may not take, and for the
  // thread test, as terrain to query.
  worldFiles f = [] {
    worldFiles w;
    w.outdoor(outdoorID, 1, {});
    return w;
  }();
  tools::surfaceMesh platform;
  // In the room's frame this is the low-x half. With the room at (6, 1, 6) it covers x 0 to 5, so
  // queries at x = 2 meet the platform and those at x = 8 the ground.
  addFloor(platform, 2, -6, -1, -6, 4);
  const auto withWater = [](tools::roomRecord r) {
    r.waterVolumes = 1;
    return r;
  };
  const tools::roomRecord water = withWater(room({0, 5, 5, 10}, {0, 1, 0}));
  const point at{0, 1, 0};
  f.library(
      libraryID, 20, 10,
      {room({0, 0, 5, 5}, at), room({5, 0, 15, 5}, at), water, room({15, 0, 19, 5}, at), room({0, 5, 5, 10}, at),
       room({5, 5, 10, 10}, at, {{-1, nearSide}, {-1, farSide}}), room({5, 5, 10, 10}, at, {{-1, farSide}}),
       room({5, 5, 10, 10}, at, {{-1, nearSide}}), room({5, 5, 10, 10}, at, {{-1, (1 << 2) | 1}, {-1, (2 << 2) | 3}})},
      {{0, platform},
       {1,
        [] {
          tools::surfaceMesh m;
          // Ten tiles of spacing 2 are 20 units with a middle offset of 10, hence −10 to 10 along
          // x. Along z the room has 5 tiles, like the others.
          addFloor(m, 1, -10, 10, -6, 4);
          return m;
        }()},
       {2, roomFloor(1)},
       {3, roomFloor(1)},
       {5, roomFloor(1)},
       {6, roomFloor(1)},
       {7, roomFloor(1)},
       {8, roomFloor(1)}},
      [](tools::dungeonGround& g) {
        // In tenths again: 60 puts the ceiling 6 above the floor, at 1 + 6 = 7. 65535 is the
        // largest 16-bit value and is treated as having no height, as the RoomAt test shows.
        g.heights = {0, 60, 65535};
        // Tiles are indexed z × width + x. Both changed tiles lie inside template 0, which has
        // tiles 0 to 4 on each axis, and outside templates 1 and 3.
        g.tiles[1 * 20 + 1] = 2;
        g.tiles[4 * 20 + 4] = 0;
      });
  // Static interiors: 30 links rooms 0 and 2 (each naming the other; room 0
  // also names itself); the others each fail one check.
  const auto floors = [](std::initializer_list<std::uint32_t> rooms) {
    std::vector<std::pair<std::uint32_t, tools::surfaceMesh>> out;
    for (auto r : rooms) out.push_back({r, roomFloor(1)});
    return out;
  };
  // Rooms of a static interior stand where their record puts them. Here a door's first number
  // names the room behind it, and the last argument of the third room is its rotation.
  f.library(30, 15, 5,
            {room({0, 0, 5, 5}, {6, 1, 6}, {{2, farSide}, {0, nearSide}}), room({5, 0, 10, 5}, {16, 1, 6}),
             room({10, 0, 15, 5}, {6, 1, 16}, {{0, nearSide}}, 1)},
            floors({0, 1, 2}));
  // Library 31 names a room 1 it does not have, 32 uses a negative link other than −1, 33 has
  // water in room 1, and in 34 room 1 lacks a surface.
  f.library(31, 5, 5, {room({0, 0, 5, 5}, at, {{1, nearSide}})}, floors({0}));
  f.library(32, 5, 5, {room({0, 0, 5, 5}, at, {{-2, nearSide}})}, floors({0}));
  f.library(33, 10, 5, {room({0, 0, 5, 5}, at), withWater(room({5, 0, 10, 5}, at))}, floors({0, 1}));
  f.library(34, 10, 5, {room({0, 0, 5, 5}, at), room({5, 0, 10, 5}, at)}, floors({0}));
  return f;
}

missionLayout layoutOf(std::uint16_t width, std::uint16_t depth, std::vector<missionRoom> rooms) {
  missionLayout l;
  l.library = libraryID;
  l.width = width;
  l.depth = depth;
  // Storeys are 4 apart, while width, depth and a room's x and z count blocks of 5 tiles, which is
  // 10 units at spacing 2.
  l.floorHeight = 4;
  l.rooms = std::move(rooms);
  return l;
}

struct missionScenes : testing::Test {
  void SetUp() override {
    geometry = geometryOf(libraryFiles());
    // World 500 exists only in the game content, without geometry, so the registry has to look
    // there as well to refuse it.
    content.Playfields[500] = Playfield{};
    geometry->content = &content;
  }
  // A helper that returns a value cannot use ASSERT, which returns from a void function. It
  // records the failure and hands back an empty scene instead.
  qv::missionScene build(const missionLayout& l) {
    auto s = geometry->missionScene(l);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : qv::missionScene{};
  }
  // A scene of hand-placed rooms, for the connection rules.
  qv::missionScene placed(std::vector<std::tuple<std::uint16_t, vec3, int>> rooms) {
    // Builds a one-room scene just to get the library loaded, then puts the given rooms in its
    // place. No checks on overlap or building size apply to them.
    qv::missionScene s = build(layoutOf(1, 1, {{0, 0, 0, 0, 0}}));
    s.rooms.clear();
    for (const auto& [templ, position, rotation] : rooms) {
      // The rooms point into the library that the scene holds through a pointer, so they stay
      // valid when the scene is moved. The surface is null, which leaves these scenes fit for
      // portals and connections but not for surface queries.
      s.rooms.push_back({&s.library->rooms[templ], position, rotation, nullptr});
    }
    return s;
  }

  std::shared_ptr<sceneGeometry> geometry;
  gameContent content;
};

TEST_F(missionScenes, Placement) {
  struct placedAt {
    vec3 position;
    int rotation;
  };
  struct testCase {
    const char* name;
    missionLayout layout;
    std::string message;  // empty: builds
    std::vector<placedAt> rooms;
  };
  // Along x and z a room's position is 10 × its block plus the middle offset; the height is (floor
  // − lowest floor) × 4 + 1. Floors −2, 0 and 3 give 1, 9 and 21. Offsets turn with the room: the
  // 10 × 5 template has 10 along x and 6 along z, so one turn gives (6, 10), two give (20 − 10, 10
  // − 6) = (10, 4) and three give (4, 10).
  const testCase cases[] = {
      {"storeys from the lowest floor",
       layoutOf(3, 1, {{0, -2, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 3, 2, 0, 0}}),
       "",
       {{{6, 1, 6}, 0}, {{16, 9, 6}, 0}, {{26, 21, 6}, 0}}},
      {"a 10 × 5 room turned once fits a depth of 2", layoutOf(1, 2, {{1, 0, 0, 0, 1}}), "", {{{6, 1, 10}, 1}}},
      {"a 10 × 5 room turned twice", layoutOf(2, 1, {{1, 0, 0, 0, 2}}), "", {{{10, 1, 4}, 2}}},
      {"a 10 × 5 room turned three times", layoutOf(1, 2, {{1, 0, 0, 0, 3}}), "", {{{4, 1, 10}, 3}}},
      {"the same room does not fit a depth of 1",
       layoutOf(1, 1, {{1, 0, 0, 0, 1}}),
       "dungeon room 0 lies outside building",
       {}},
      {"a footprint ending exactly at the width", layoutOf(2, 1, {{0, 0, 1, 0, 0}}), "", {{{16, 1, 6}, 0}}},
      {"a footprint beyond the width",
       layoutOf(2, 1, {{0, 0, 0, 0, 0}, {1, 0, 1, 0, 0}}),
       "dungeon room 1 lies outside building",
       {}},
      {"an unknown template", layoutOf(1, 1, {{50, 0, 0, 0, 0}}), "unknown dungeon room 50", {}},
      {"a template with water", layoutOf(1, 1, {{2, 0, 0, 0, 0}}), "dungeon room 2 requires liquid physics", {}},
      {"a span of 4", layoutOf(1, 1, {{3, 0, 0, 0, 0}}), "dungeon room dimensions are not multiples of five", {}},
      {"a template without a surface", layoutOf(1, 1, {{4, 0, 0, 0, 0}}), "missing dungeon room surface 4", {}},
      {"a library beyond the surface ids",
       [] {
         auto l = layoutOf(1, 1, {{0, 0, 0, 0, 0}});
         // A room surface has the id library × 65536 + room in 32 bits, which 65536 no longer
         // fits. The layout's own validation accepts this number, so the scene build has to refuse
         // it.
         l.library = 65536;
         return l;
       }(),
       "dungeon library identity exceeds surface namespace",
       {}},
      {"no rooms", layoutOf(1, 1, {}), "invalid mission building dimensions or room count", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = geometry->missionScene(c.layout);
    if (!c.message.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->rooms.size(), c.rooms.size());
    for (std::size_t i = 0; i < c.rooms.size(); ++i) {
      EXPECT_EQ(s->rooms[i].position, c.rooms[i].position) << "room " << i;
      EXPECT_EQ(s->rooms[i].rotation, c.rooms[i].rotation);
      EXPECT_NE(s->rooms[i].surface, nullptr);
    }
    // Building only places the rooms. Links and the entrance are filled in by connectRooms, which
    // has not run here.
    EXPECT_TRUE(s->links.empty());
    EXPECT_FALSE(s->entrance);
  }
  auto noLibrary = geometry->missionScene([] {
    auto l = layoutOf(1, 1, {{0, 0, 0, 0, 0}});
    // No such library was written. The error must be recognisable as a missing file, not merely as
    // some failure.
    l.library = 21;
    return l;
  }());
  ASSERT_FALSE(noLibrary);
  EXPECT_TRUE(is(noLibrary.error(), fileNotExist()));
}

TEST_F(missionScenes, RotatedRoomsCoverTheirFootprint) {
  // Turned once, the 10 × 5 room covers x 0..10 and z 0..20 of the building.
  const qv::missionScene s = build(layoutOf(1, 2, {{1, 0, 0, 0, 1}}));
  // Two opposite corners, each half a unit inside, and the middle. If the turn were ignored the
  // room would be 20 wide and 10 deep, and the corner at z = 19.5 would fall outside.
  for (const vec3& p : {vec3{0.5f, 2, 0.5f}, vec3{9.5f, 2, 19.5f}, vec3{5, 2, 10}}) {
    EXPECT_EQ(s.roomAt(p), &s.rooms[0]) << p[0] << " " << p[2];
  }
  for (const vec3& p : {vec3{10.5f, 2, 5}, vec3{5, 2, 20.5f}, vec3{-0.5f, 2, 5}}) {
    EXPECT_EQ(s.roomAt(p), nullptr) << p[0] << " " << p[2];
  }
}

TEST(PlacedRoom, FrameTransformsAreInverse) {
  const vec3 p{1.25f, 3.5f, -4.75f};
  // Runs through the 16 pairs of a template's own rotation and the rotation in the building, since
  // a point's way between the frames depends on both.
  for (int authored = 0; authored < 4; ++authored) {
    for (int rotation = 0; rotation < 4; ++rotation) {
      SCOPED_TRACE(testing::Message() << authored << " " << rotation);
      dungeonRoom t;
      t.bounds = {0, 0, 5, 10};
      t.position = {3, 1, -2};
      t.rotation = authored;
      const placedRoom r{&t, {10.5f, 2, 7.25f}, rotation, nullptr};
      // Exact equality holds because quarter turns only swap and negate coordinates, and the
      // numbers chosen are sums of powers of two, so adding and subtracting them does not round.
      EXPECT_EQ(r.templatePoint(r.globalPoint(p)), p);
      EXPECT_EQ(r.globalPoint(r.templatePoint(p)), p);
      // The room's position is the tile-frame point of its middle tile.
      EXPECT_EQ(r.tilePoint(2, r.position), (vec3{middleOffset(5, 2), 0, middleOffset(10, 2)}));
    }
  }
  // An odd span is rounded up to a tile edge: 5 tiles of 2 give 6 rather than the true half 5,
  // while 10 tiles give exactly 10. This is where the uneven −6 to 4 of the room floors comes
  // from.
  EXPECT_EQ(middleOffset(5, 2), 6.0f);
  EXPECT_EQ(middleOffset(10, 2), 10.0f);
  // One turn maps (x, y, z) to (z, y, −x). Negative counts wrap round, so −1 is the same as 3.
  EXPECT_EQ(quarterTurn(1, {1, 2, 3}), (vec3{3, 2, -1}));
  EXPECT_EQ(quarterTurn(-1, {1, 2, 3}), quarterTurn(3, {1, 2, 3}));
}

TEST_F(missionScenes, RoomAt) {
  // Room 0 at (6, 1, 6): tiles from (0, 0) to (10, 10), floor 1, ceiling 7.
  const qv::missionScene s = build(layoutOf(1, 1, {{0, 0, 0, 0, 0}}));
  const qv::missionScene twice = build(layoutOf(1, 1, {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}));
  struct testCase {
    const char* name;
    vec3 point;
    bool inside;
  };
  // A point belongs to a room if its tile has a type and its height lies from 0.5 below the floor
  // to 0.5 above the ceiling, both limits included: 0.5 to 7.5 here. Tile (4, 4) covers 8 to 10 on
  // both axes and is the hole. Tile (1, 1) covers 2 to 4 and has no height, so its upper limit is
  // 1 + 0 + 0.5 = 1.5.
  const testCase cases[] = {
      {"on the floor", {6, 1, 6}, true},
      {"0.5 below the floor", {6, 0.5f, 6}, true},
      {"0.51 below the floor", {6, 0.49f, 6}, false},
      {"0.5 above the ceiling", {6, 7.5f, 6}, true},
      {"0.51 above the ceiling", {6, 7.51f, 6}, false},
      {"over the hole", {9, 2, 9}, false},
      {"a tileset of the stored maximum height has none", {3, 1.6f, 3}, false},
      {"... but keeps the half unit of tolerance", {3, 1.5f, 3}, true},
      {"beyond the room", {10.5f, 2, 5}, false},
      {"not a number", {std::nanf(""), 2, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.roomAt(c.point), c.inside ? &s.rooms[0] : nullptr);
  }
  EXPECT_EQ(twice.roomAt({6, 1, 6}), &twice.rooms[0]);  // the first of two overlapping rooms
}

TEST_F(missionScenes, Queries) {
  // Room 0 at (6, 1, 6); its platform at 2 covers x 0..5.
  const qv::missionScene s = build(layoutOf(1, 1, {{0, 0, 0, 0, 0}}));
  const vec3 up{0, 1, 0};
  vec3 floorOut{}, normalOut{};
  s.floor(floorOut, normalOut, {2, 2.5f, 5});
  EXPECT_EQ(floorOut, (vec3{2, 2, 5}));
  EXPECT_EQ(normalOut, up);
  // The surface of template 0 has nothing at x = 8, so the answer comes from the tile grid, whose
  // floor is at 1.
  s.floor(floorOut, normalOut, {8, 2.5f, 5});  // beside the platform: the ground
  EXPECT_EQ(floorOut, (vec3{8, 1, 5}));
  // A marker value that no query would produce. Outside the rooms the height becomes 0 and the
  // normal is left as the caller had it, so callers must set it beforehand.
  normalOut = {9, 9, 9};
  s.floor(floorOut, normalOut, {50, 3, 50});  // in no room
  EXPECT_EQ(floorOut, (vec3{50, 0, 50}));
  EXPECT_EQ(normalOut, (vec3{9, 9, 9}));

  struct testCase {
    const char* name;
    vec3 start, end;
    bool hit;
    vec3 point;
    float t;
  };
  // t is the share of the way covered: from 3 to 0 the platform at 2 is met after 1/3, and from 3
  // to −1 the floor at 1 after 2/4 = 0.5. The floor plane counts only when the line starts in a
  // room and crosses it, so a line that starts in no room misses even though it ends below the
  // floor.
  const testCase cases[] = {
      {"onto the platform", {2, 3, 5}, {2, 0, 5}, true, {2, 2, 5}, 1.0f / 3},
      {"beside the platform down through the floor plane", {8, 3, 5}, {8, -1, 5}, true, {8, 1, 5}, 0.5f},
      {"parallel to the floor plane", {8, 3, 5}, {9, 3, 5}, false, {}, 0},
      {"ending above the floor plane", {8, 3, 5}, {8, 2, 5}, false, {}, 0},
      {"from no room to below the floor", {50, 3, 50}, {8, -1, 5}, false, {}, 0},
      {"in no room at all", {50, 3, 50}, {60, 3, 50}, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sceneHit h = s.line(c.start, c.end);
    ASSERT_EQ(h.hit, c.hit);
    // The point, normal and t are compared only for a hit.
    if (!c.hit) continue;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(h.point[i], c.point[i]);
    EXPECT_EQ(h.normal, up);
    EXPECT_FLOAT_EQ(h.t, c.t);
  }
  // The centre is 0.5 above the platform and the radius is 1, so the sphere reaches it. The point
  // reported is the nearest one on the platform, straight below the centre.
  const sceneHit touch = s.sphere(1, {2, 2.5f, 5});
  ASSERT_TRUE(touch.hit);
  EXPECT_EQ(touch.point, (vec3{2, 2, 5}));
  EXPECT_FALSE(s.sphere(1, {50, 3, 50}).hit);
}

TEST_F(missionScenes, PortalPlace) {
  // The same template twice in one place, the second turned once, so that the rotation alone
  // explains the different results.
  qv::missionScene s = placed({{0, {6, 1, 6}, 0}, {0, {6, 1, 6}, 1}});
  // Side 1 of tile (3, 0): 3 × spacing + 1.999 along x, 1 along z.
  const auto [direction, position] = s.portal(s.rooms[0], 13);
  EXPECT_EQ(direction, 1);
  EXPECT_FLOAT_EQ(position[0], 7.999f);
  EXPECT_FLOAT_EQ(position[1], 1);
  EXPECT_FLOAT_EQ(position[2], 1);
  const auto [turnedDirection, turned] = s.portal(s.rooms[1], 13);
  // The turn is added to the side: 1 + 1 = 2. The unturned portal lies (1.999, 0, −5) from the
  // room's position, which one turn makes (−5, 0, −1.999). Added to (6, 1, 6) that is (1, 1,
  // 4.001).
  EXPECT_EQ(turnedDirection, 2);
  EXPECT_FLOAT_EQ(turned[0], 1);
  EXPECT_FLOAT_EQ(turned[2], 4.001f);
}

TEST_F(missionScenes, ConnectRooms) {
  // Template 5 at (1, 1, 16) has its −z portal at (0, 1, 10.001) and its +z
  // portal at (0, 1, 19.999); template 6 at (1, 1, 6) has its +z portal at
  // (0, 1, 9.999). Near x = 0 the single-precision differences are exact
  // enough to put 0.09 and 0.1 on either side of the limit.
  using rooms = std::vector<std::tuple<std::uint16_t, vec3, int>>;
  // Portals sit 0.001 inside their tile, so the two facing ones of a and b are 0.002 apart and not
  // equal. Pairing therefore needs a tolerance.
  const vec3 a{1, 1, 16}, b{1, 1, 6};
  struct testCase {
    const char* name;
    rooms placement;
    // The storey comes from the layout's floor numbers, not from the heights in the scene. Rooms
    // at the same height on different storeys do not pair.
    std::vector<std::int8_t> storeys;  // empty: all 0
    std::string message;               // empty: connects
    std::size_t links;
  };
  // Portals pair when they belong to different rooms on one storey and are close enough. Exactly
  // one portal must remain: it is the exit, and its room is the entrance from which the other
  // rooms must be reached. In the chain, the first room is turned twice at (−1, 1, 24), which puts
  // its +z portal at 24 − 3.999 = 20.001, next to the 19.999 of the second, and its other portal,
  // the exit, at 29.999.
  const testCase cases[] = {
      {"facing portals pair", {{5, a, 0}, {6, b, 0}}, {}, "", 1},
      {"0.29 apart vertically and 0.09 horizontally still pair", {{5, a, 0}, {6, {1.09f, 1.29f, 6}, 0}}, {}, "", 1},
      {"0.1 apart horizontally do not",
       {{5, a, 0}, {6, {1.1f, 1, 6}, 0}},
       {},
       "dungeon must have exactly one exterior portal",
       0},
      {"0.31 apart vertically do not",
       {{5, a, 0}, {6, {1, 1.31f, 6}, 0}},
       {},
       "dungeon must have exactly one exterior portal",
       0},
      {"another storey never pairs",
       {{5, a, 0}, {6, b, 0}},
       {0, 1},
       "dungeon must have exactly one exterior portal",
       0},
      {"two portals of one room facing each other never pair",
       {{8, b, 0}},
       {},
       "dungeon must have exactly one exterior portal",
       0},
      {"two matches for one portal", {{7, a, 0}, {6, b, 0}, {6, b, 0}}, {}, "ambiguous dungeon portal", 0},
      {"every portal paired", {{7, a, 0}, {6, b, 0}}, {}, "dungeon has no exterior portal", 0},
      {"a pair of rooms the entrance cannot reach",
       {{5, a, 0}, {6, b, 0}, {7, {26, 1, 16}, 0}, {6, {26, 1, 6}, 0}},
       {},
       "dungeon contains unreachable rooms",
       0},
      {"a chain of three rooms, the exit in the first", {{5, {-1, 1, 24}, 2}, {5, a, 0}, {6, b, 0}}, {}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::missionScene s = placed(c.placement);
    // connectRooms needs one layout entry per placed room, in the same order. Entries without a
    // given storey stay at floor 0.
    std::vector<missionRoom> layoutRooms(c.placement.size());
    for (std::size_t i = 0; i < c.storeys.size(); ++i) layoutRooms[i].floor = c.storeys[i];
    const error e = s.connectRooms(layoutOf(1, 1, layoutRooms));
    // After a refusal only the message is checked; the scene's contents are left open.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(s.links.size(), c.links);
  }
  // The pair's link and the exit.
  qv::missionScene s = placed({{5, a, 0}, {6, b, 0}});
  ASSERT_TRUE(s.connectRooms(layoutOf(1, 1, {{}, {}})).ok());
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].rooms, (std::array<std::size_t, 2>{0, 1}));
  // A link takes direction and place from the portal of its first room: here the −z side of room 0
  // at 10.001, not the 9.999 of its partner.
  EXPECT_EQ(s.links[0].direction, 2);
  EXPECT_FLOAT_EQ(s.links[0].position[2], 10.001f);
  EXPECT_EQ(s.entrance, std::optional<std::size_t>(0));
  // The portal left over is the +z one of room 0, which makes room 0 the entrance.
  EXPECT_FLOAT_EQ(s.exitPosition[2], 19.999f);
  EXPECT_EQ(s.exitDirection, 0);
}

// Templates 5 and 6 one behind the other: one passage, one way out.
missionLayout twoRooms() { return layoutOf(1, 2, {{5, 0, 0, 0, 0}, {6, 0, 0, 1, 0}}); }

TEST_F(missionScenes, Registry) {
  // Three kinds of ids that missions may not take: zero, a world known from the content, and a
  // world with outdoor geometry.
  for (std::uint32_t world : {0u, 500u, outdoorID}) {
    EXPECT_EQ(geometry->addMission(world, twoRooms()).message(),
              fmt::format("mission identity {} conflicts with a public playfield", world));
  }
  EXPECT_FALSE(geometry->physical(7000));
  ASSERT_TRUE(geometry->addMission(7000, twoRooms()).ok());
  // Keeps hold of the scene, so the checks below can compare it by pointer and read it after the
  // removal.
  const auto first = geometry->mission(7000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rooms[0].position, (vec3{6, 1, 16}));
  EXPECT_TRUE(geometry->physical(7000));
  // A second registration is refused and leaves the first scene in place, as the same pointer
  // shows.
  EXPECT_EQ(geometry->addMission(7000, twoRooms()).message(), "mission identity 7000 is already registered");
  EXPECT_EQ(geometry->mission(7000), first);

  // Queries reach the scene through the registry.
  vec3 floorOut{}, normalOut{};
  // A mission world has no terrain, so the terrain argument is null. Its rooms have no water
  // either, so the water height comes back as 0.
  const waterSurface w = geometry->floor(7000, nullptr, floorOut, normalOut, {5, 2, 5});
  EXPECT_EQ(w.height, 0);
  EXPECT_FLOAT_EQ(floorOut[1], 1);
  EXPECT_TRUE(geometry->line(7000, nullptr, true, {5, 3, 5}, {5, -1, 5}).hit);
  EXPECT_TRUE(geometry->sphere(7000, 1, {5, 1.5f, 5}).hit);

  // A failed build registers nothing.
  EXPECT_FALSE(geometry->addMission(7001, layoutOf(1, 1, {{50, 0, 0, 0, 0}})).ok());
  EXPECT_EQ(geometry->mission(7001), nullptr);
  EXPECT_EQ(geometry->addMission(7001, layoutOf(1, 1, {{0, 0, 0, 0, 0}})).message(), "dungeon has no exterior portal");
  EXPECT_EQ(geometry->mission(7001), nullptr);

  geometry->removeMission(7002);  // not registered: nothing happens
  EXPECT_EQ(geometry->mission(7000), first);
  // Removal takes the scene out of the registry only. Later lookups and queries find nothing,
  // while first still owns the scene.
  geometry->removeMission(7000);
  EXPECT_EQ(geometry->mission(7000), nullptr);
  EXPECT_FALSE(geometry->physical(7000));
  EXPECT_FALSE(geometry->line(7000, nullptr, true, {5, 3, 5}, {5, -1, 5}).hit);
  // The scene a query still holds outlives its removal.
  EXPECT_EQ(first->rooms.size(), 2u);
}

TEST_F(missionScenes, StaticInteriors) {
  // No layout is involved: positions and rotations come straight from the room records, and links
  // from the room numbers on the doors.
  auto s = geometry->staticDungeon(30);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->rooms.size(), 3u);
  EXPECT_EQ(s->rooms[2].position, (vec3{6, 1, 16}));
  EXPECT_EQ(s->rooms[2].rotation, 1);
  EXPECT_EQ(s->entrance, std::optional<std::size_t>(0));
  // Rooms 0 and 2 name each other: one link, at room 0's door; room 0
  // naming itself adds none.
  ASSERT_EQ(s->links.size(), 1u);
  EXPECT_EQ(s->links[0].rooms, (std::array<std::size_t, 2>{0, 2}));
  // Works out the place of room 0's door to room 2 independently. The link must carry that door
  // and not the one in room 2.
  const auto [direction, position] = s->portal(s->rooms[0], farSide);
  EXPECT_EQ(s->links[0].direction, direction);
  EXPECT_EQ(s->links[0].position, position);

  struct testCase {
    std::uint32_t library;
    std::string message;
  };
  // The number that ends a link message is the target as stored in the door, while the other two
  // messages give the index of the room concerned.
  const testCase cases[] = {
      {31, "invalid public interior 31 room link 1"},
      {32, "invalid public interior 32 room link -2"},
      {33, "public interior 33 room 1 requires liquid physics"},
      {34, "missing public interior 34 room 1 surface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto bad = geometry->staticDungeon(c.library);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.message);
  }
}

// Queries on an outdoor playfield and on mission worlds from several threads
// while other threads register and unregister missions (run under
// ThreadSanitizer too). Every answer equals the one a single thread gets.
TEST_F(missionScenes, ConcurrentQueriesAndRegistration) {
  // World 7000 stays registered for the whole test, so its answers must not change. Only 8000 to
  // 8003 come and go.
  ASSERT_TRUE(geometry->addMission(7000, twoRooms()).ok());
  const vec3 a{5, 3, 5}, b{5, -1, 5};
  // Reference answers taken before any thread starts; the threads compare their points with these
  // exactly.
  const sceneHit missionHit = geometry->line(7000, nullptr, true, a, b);
  ASSERT_TRUE(missionHit.hit);
  const terrain* ground = &geometry->terrain->at(outdoorID);
  const vec3 c{30, 20, 30}, d{90, 0, 70};
  const sceneHit outdoorHit = geometry->line(outdoorID, ground, true, c, d);
  ASSERT_TRUE(outdoorHit.hit);
  constexpr int queriers = 6, registrars = 2, rounds = 300;
  // Threads only count mismatches here, and the main thread checks the total once they have ended.
  std::atomic<int> wrong{0};
  {
    // jthread joins when it is destroyed, so the end of this block waits for all threads. The
    // count is read only after that, and the locals captured by reference outlive their users.
    std::vector<std::jthread> threads;
    for (int q = 0; q < queriers; ++q) {
      threads.emplace_back([&, q] {
        for (int i = 0; i < rounds; ++i) {
          // Cycles through the four ids that the registrars keep adding and removing, so queries
          // meet a scene in any stage of its life.
          const std::uint32_t churned = 8000 + std::uint32_t(i % 4);
          const sceneHit h = geometry->line(7000, nullptr, true, a, b);
          if (!h.hit || h.point != missionHit.point) ++wrong;
          // Set to zero in each round. Otherwise the 1 left by an earlier hit could not be told
          // from an answer of this round.
          vec3 floorOut{}, normalOut{};
          geometry->floor(churned, nullptr, floorOut, normalOut, {5, 2, 5});
          // A churned world either has its scene (floor 1) or none (untouched).
          if (floorOut[1] != 0 && floorOut[1] != 1) ++wrong;
          const sceneHit o = geometry->line(outdoorID, ground, true, c, d);
          if (!o.hit || o.point != outdoorHit.point) ++wrong;
          if (!geometry->sphere(7000, 1, {5, 1.5f, 5}).hit) ++wrong;
          (void)geometry->sphere(churned, 1, {5, 1.5f, 5});
        }
      });
    }
    for (int r = 0; r < registrars; ++r) {
      // r is copied because the loop variable changes while the thread is running.
      threads.emplace_back([&, r] {
        for (int i = 0; i < rounds / 10; ++i) {
          // Each registrar owns two ids of its own, 8000 and 8001 or 8002 and 8003. Sharing them
          // would make addMission fail as already registered and count as wrong.
          for (std::uint32_t w = 8000 + std::uint32_t(r * 2); w < 8002 + std::uint32_t(r * 2); ++w) {
            if (!geometry->addMission(w, twoRooms()).ok()) ++wrong;
          }
          // Both worlds must be gone before the next round adds them again, and the last round
          // leaves none behind, which the check on 8000 after the join relies on.
          for (std::uint32_t w = 8000 + std::uint32_t(r * 2); w < 8002 + std::uint32_t(r * 2); ++w) {
            geometry->removeMission(w);
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(geometry->mission(8000), nullptr);
  EXPECT_NE(geometry->mission(7000), nullptr);
}

}  // namespace
}  // namespace qv
