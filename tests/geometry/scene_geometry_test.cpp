// The scene geometry: its once-only caches, construction and release, and the
// segment, floor and sphere queries of an outdoor playfield.
#include "geometry/scene_cache.hpp"
#include "geometry/scene_geometry.hpp"

#include "gamedata/load.hpp"
#include "scene_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

using namespace scenetest;

// Checks the scene geometry against a small world built in memory, with expected numbers worked
// out from its heights and edges. Each geometry test starts from outdoorFiles, whose records
// geometryOf turns into an open database with terrain attached; the query tests then run tables of
// cases over it. The cache, clip and veto tests need no database and work on bare values. Cells,
// heights and IDs are shared by many cases, so moving one quad or changing one height can alter
// expectations in several tests. The last test uses the embedded assets instead.
constexpr std::uint32_t corruptCell = 15;

// Cell 0: a floor at 12 reaching out of the grid to x = −60, and a wall at
// x = 40 facing −x. Cell 1: a wall leaning over the same edge. Cell 2: a
// floor at 10 over the terrain's pit. Water at 11.2 in cell 5 and at 12 in
// cell 7 (depth 10). Cell 15 holds a record that does not decode.
worldFiles outdoorFiles() {
  // Cells are 40 units wide and numbered row by row, four to a row: cell 5 is column 1, row 1 (x
  // and z from 40 to 80), and cell 7 is column 3, row 1 (x from 120). The water triangles are
  // placed inside those squares.
  worldFiles f;
  const std::uint32_t deep = 100u << 5;
  f.outdoor(outdoorID, 1,
            {{deep, {{45, 11.2f, 45}, {75, 11.2f, 45}, {45, 11.2f, 75}}, {{0, 1, 2}}},
             {deep, {{125, 12, 45}, {155, 12, 45}, {125, 12, 75}}, {{0, 1, 2}}}});
  // The terrain built by the fixture holds only playfield 100, so this one is listed as outdoor
  // and yet has no ground.
  f.outdoor(oddVersionID, 2, {});
  tools::surfaceMesh cell0, cell1, cell2;
  addFloor(cell0, 12, -60, 30, 0, 30);
  // This wall is vertical, so its normal is exactly (−1, 0, 0).
  addQuad(cell0, {40, 0, 0}, {40, 0, 40}, {40, 30, 40}, {40, 30, 0});
  // The lean goes from x = 35 at y = 0 to x = 50 at y = 30, so at y = 10 it stands at 35 + 15 · 10
  // / 30 = 40. A segment at that height meets both walls at the same point, and only the normal
  // tells which cell answered.
  addQuad(cell1, {35, 0, 0}, {35, 0, 40}, {50, 30, 40}, {50, 30, 0});
  // The height equals the pit's, 50 · 0.2 = 10, which produces an exact tie between surface and
  // terrain at (100, 20).
  addFloor(cell2, 10, 90, 110, 10, 30);
  // A surface's ID is the playfield's ID times 65536 plus the cell number.
  f.add(resourceSurface, outdoorID * 65536 + 0, surfaceOf(cell0), 4);
  f.add(resourceSurface, outdoorID * 65536 + 1, surfaceOf(cell1), 4);
  f.add(resourceSurface, outdoorID * 65536 + 2, surfaceOf(cell2), 4);
  f.add(resourceSurface, outdoorID * 65536 + corruptCell, "not a surface", 4);
  f.add(resourceCollisionModel, 5001, tools::modelRecord(23, 10));
  return f;
}

TEST(SceneCache, ConcurrentCallersShareOneLoad) {
  sceneCache<int> cache;
  constexpr int threads = 8;
  std::atomic<int> arrived{0}, loads{0};
  std::vector<const result<int>*> seen(threads);
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      // The count must rise before the call to load. Inside the loader it would reach only 1,
      // because the loader runs once, and the wait below would never end.
      ++arrived;
      seen[std::size_t(i)] = &cache.load(7, [&]() -> result<int> {
        ++loads;
        // Hold the load until every caller has asked, so they all meet it.
        while (arrived.load() < threads) std::this_thread::yield();
        return 42;
      });
    });
  }
  // Clearing the vector destroys the jthreads, which joins them. Only then may seen and loads be
  // read without a race.
  workers.clear();
  EXPECT_EQ(loads.load(), 1);
  for (const auto* v : seen) {
    // Comparing addresses, not values, shows that callers get the one cached entry rather than
    // copies of it.
    EXPECT_EQ(v, seen[0]);
    EXPECT_EQ(**v, 42);
  }
  // A get only looks up: it finds the entry loaded above and answers null for a key that nobody
  // has loaded.
  EXPECT_EQ(cache.get(7), seen[0]);
  EXPECT_EQ(cache.get(8), nullptr);
}

TEST(SceneGeometry, EightTasksDecodeOneSurfaceOnce) {
  const auto g = geometryOf(outdoorFiles());
  constexpr int threads = 8;
  std::vector<const sceneSurface*> seen(threads);
  {
    // Declared before workers so that it is destroyed after them: the threads still read it until
    // the closing brace joins them.
    std::atomic<int> ready{0};
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < threads) std::this_thread::yield();
        // An error becomes null here, so each thread writes just one pointer to its own slot and
        // no lock is needed.
        seen[std::size_t(i)] = g->surface(outdoorID * 65536 + 2).value_or(nullptr);
      });
    }
  }
  // Without this check, eight failed loads would all be null and pass the comparison below.
  ASSERT_NE(seen[0], nullptr);
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(SceneGeometry, MissingAndFailedResourcesAreKept) {
  const auto g = geometryOf(outdoorFiles());
  // A surface without a record: none, and the answer is kept.
  const std::uint32_t missing = outdoorID * 65536 + 9;
  // Null here means that nobody has asked yet. After the query the same lookup gives an entry that
  // says "no record", so the two states stay distinct.
  EXPECT_EQ(g->surfaces.get(missing), nullptr);
  auto s = g->surface(missing);
  ASSERT_TRUE(s);
  // A missing surface is a success holding a null pointer, not an error, so callers must check
  // both the result and the pointer.
  EXPECT_EQ(*s, nullptr);
  const auto* kept = g->surfaces.get(missing);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(*kept);
  // Three layers are peeled off: the entry exists, its load succeeded, and the optional inside is
  // empty.
  EXPECT_FALSE(kept->value().has_value());

  // A failure is answered again, the same error.
  auto bad = g->surface(outdoorID * 65536 + corruptCell);
  ASSERT_FALSE(bad);
  // The number is 100 · 65536 + 15 = 6553615. Only the prefix is compared, as the rest is the
  // decoder's own text.
  EXPECT_TRUE(bad.error().message().starts_with("scene resource 6553615: ")) << bad.error().message();
  auto again = g->surface(outdoorID * 65536 + corruptCell);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), bad.error());

  // Playfield 101 has no terrain, so that of playfield 100 is passed to fill the argument. The
  // expected error concerns the record's format alone.
  auto water = g->water(oddVersionID, g->terrain->at(outdoorID));
  ASSERT_FALSE(water);
  EXPECT_EQ(water.error().message(), "outdoor water resource 101: unsupported version 2");

  auto body = g->model(5001);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_GT(body->radius, 0);
  // Unlike a surface, a model without a record is an error.
  auto noModel = g->model(5002);
  ASSERT_FALSE(noModel);
  EXPECT_TRUE(is(noModel.error(), fileNotExist()));
}

TEST(SceneGeometry, CloseOnceAndAgain) {
  const auto g = geometryOf(outdoorFiles());
  // Closing a second time, or closing a null pointer, succeeds and does nothing harmful to the
  // caller.
  EXPECT_TRUE(close(g).ok());
  EXPECT_TRUE(close(g).ok());
  EXPECT_TRUE(close(std::shared_ptr<sceneGeometry>{}).ok());
  // The database is closed: a resource not yet cached can no longer be read.
  EXPECT_FALSE(g->model(5001));

  // The geometry's close answers the database close's own error.
  const auto closedBehind = geometryOf(outdoorFiles());
  // Closing the database directly makes the geometry's first close meet an already closed file.
  // That error is reported once; the next close answers success.
  ASSERT_TRUE(closedBehind->database.close().ok());
  EXPECT_EQ(close(closedBehind).message(), "file already closed");
  EXPECT_TRUE(close(closedBehind).ok());
}

TEST(SceneGeometry, SegmentQueries) {
  const auto g = geometryOf(outdoorFiles());
  const terrain* ground = &g->terrain->at(outdoorID);
  struct testCase {
    const char* name;
    std::uint32_t playfield;
    bool withGround;
    bool clip;
    vec3 start, end;
    bool hit;
    vec3 point;
    // The zero vector can serve as a marker because a hit's real normal has length 1.
    vec3 normal;  // (0, 0, 0): only "not straight up"
  };
  const vec3 up{0, 1, 0}, tilted{};
  const testCase cases[] = {
      {"a surface above the ground is nearer",
       outdoorID,
       true,
       true,
       {20, 15, 20},
       {20, 5, 20},
       true,
       {20, 12, 20},
       up},
      {"the terrain wins a tie with a surface",
       outdoorID,
       true,
       true,
       {100, 15, 20},
       {100, 5, 20},
       true,
       {100, 10, 20},
       tilted},
      {"a hit on a shared cell edge counts in the first cell",
       outdoorID,
       true,
       true,
       {36, 10, 20},
       {44, 10, 20},
       true,
       {40, 10, 20},
       {-1, 0, 0}},
      {"starting outside the grid without clipping: terrain only",
       outdoorID,
       true,
       false,
       {-41, 30, 20},
       {30, 0, 20},
       true,
       {0, 10, 20},
       up},
      {"the same segment clipped meets the surface cell",
       outdoorID,
       true,
       true,
       {-41, 30, 20},
       {30, 0, 20},
       true,
       {0, 12, 20},
       up},
      {"entirely beyond the x = 0 edge", outdoorID, true, true, {-20, 15, 20}, {-10, 5, 20}, false, {}, {}},
      {"without terrain the surfaces still answer",
       outdoorID,
       false,
       true,
       {20, 15, 20},
       {20, 5, 20},
       true,
       {20, 12, 20},
       up},
      {"without terrain the ground is never hit", outdoorID, false, true, {60, 15, 60}, {60, 5, 60}, false, {}, {}},
      {"a playfield without collision world", 555, true, true, {20, 15, 20}, {20, 5, 20}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null ground leaves only the surfaces to be tested. The clip flag decides whether the
    // segment is first cut to the playfield's bounds.
    const sceneHit h = g->line(c.playfield, c.withGround ? ground : nullptr, c.clip, c.start, c.end);
    ASSERT_EQ(h.hit, c.hit);
    if (!c.hit) continue;
    EXPECT_FLOAT_EQ(h.point[1], c.point[1]);
    // An expected x of 0 means "not checked". The long slanted segment, for instance, reaches y =
    // 10 two thirds of the way along, at x = −41 + 71 · 2/3 ≈ 6.33, and y = 12 at x = 1.6.
    if (c.point[0] != 0) {
      EXPECT_FLOAT_EQ(h.point[0], c.point[0]);
    }
    if (c.normal == tilted) {
      // At the pit the surface floor would answer exactly (0, 1, 0), so a tilted normal proves
      // that the terrain won the tie.
      EXPECT_LT(h.normal[1], 0.999f);
    } else {
      EXPECT_EQ(h.normal, c.normal);
    }
  }
}

TEST(SceneGeometry, FloorQueries) {
  const auto g = geometryOf(outdoorFiles());
  const terrain* ground = &g->terrain->at(outdoorID);
  struct testCase {
    const char* name;
    bool withGround;
    vec3 position;
    // The raised floor follows from the water's height: 12 − 1.2 = 10.8 lies above the ground at
    // 10, while 11.2 − 1.2 = 10 changes nothing.
    float floorY;  // −1: the output is left as it was
    bool tiltedNormal;
    float water;  // the answer's height
  };
  const testCase cases[] = {
      {"a surface floor above the ground", true, {20, 13, 20}, 12, false, waterNone},
      {"below the ground: the ground, never a surface", true, {20, 5, 20}, 10, false, waterNone},
      {"a surface floor exactly at the ground is not taken", true, {100, 12, 20}, 10, true, waterNone},
      {"water 1.2 above the floor leaves it", true, {50, 10.5f, 50}, 10, false, 11.2f},
      {"deeper water raises the floor to 1.2 below its surface", true, {130, 10.5f, 50}, 10.8f, false, 12},
      {"outside the cell grid", true, {-45, 15, 20}, -1, false, 0},
      {"x = -5 still lies in column 0 (truncation)", true, {-5, 13, 20}, 12, false, waterNone},
      {"no terrain", false, {20, 13, 20}, -1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Values that no case expects as an answer, so an untouched output can be told from a written
    // one.
    vec3 floorOut{-1, -1, -1}, normalOut{7, 7, 7};
    const waterSurface w = g->floor(outdoorID, c.withGround ? ground : nullptr, floorOut, normalOut, c.position);
    EXPECT_FLOAT_EQ(w.height, c.water);
    // When the query has no floor to give, both outputs must keep the caller's values, and the
    // water height is 0 rather than waterNone.
    if (c.floorY < 0) {
      EXPECT_EQ(floorOut, (vec3{-1, -1, -1}));
      EXPECT_EQ(normalOut, (vec3{7, 7, 7}));
      continue;
    }
    // The floor query moves the position only vertically, so x and z must come back bit for bit.
    EXPECT_EQ(floorOut[0], c.position[0]);
    EXPECT_EQ(floorOut[2], c.position[2]);
    EXPECT_FLOAT_EQ(floorOut[1], c.floorY);
    if (c.tiltedNormal) {
      EXPECT_LT(normalOut[1], 0.999f);
    } else {
      EXPECT_EQ(normalOut, (vec3{0, 1, 0}));
    }
  }
}

TEST(SceneGeometry, SphereQueries) {
  const auto g = geometryOf(outdoorFiles());
  // A centre beyond the grid is tested against the surface of cell 0.
  const sceneHit outside = g->sphere(outdoorID, 1, {-50, 12.5f, 20});
  ASSERT_TRUE(outside.hit);
  EXPECT_FLOAT_EQ(outside.point[1], 12);
  // The flat ground at 10 is only 0.5 below this centre, yet there is no hit: sphere queries test
  // surfaces and not the terrain.
  EXPECT_FALSE(g->sphere(outdoorID, 1, {60, 10.5f, 60}).hit);  // cell 5 has no surface
  EXPECT_FALSE(g->sphere(555, 1, {20, 12.5f, 20}).hit);
}

TEST(ScenePlayfield, Clip) {
  // Four by four cells of 40 units, which gives the 160 units of each side used in the cases
  // below.
  const scenePlayfield f{4, 4, 40, 40, 160, 160};
  struct testCase {
    const char* name;
    vec3 start, end;
    bool kept;
    vec3 clippedStart, clippedEnd;
  };
  // A cut keeps the segment's slope. Going from x = −40 to 200, x = 0 comes at 1/6 of the way, so
  // y = 5 + 2/6 = 5.333. The far end is cut at x = 160, where y = 6.667, and only then is x pulled
  // back to 159.9, with y left alone.
  const testCase cases[] = {
      {"inside: unchanged", {10, 5, 10}, {50, 5, 60}, true, {10, 5, 10}, {50, 5, 60}},
      {"ending on the far edge: pulled 0.1 inside", {10, 5, 10}, {160, 5, 10}, true, {10, 5, 10}, {159.9f, 5, 10}},
      {"starting at x = 0: not moved", {0, 5, 10}, {50, 5, 10}, true, {0, 5, 10}, {50, 5, 10}},
      {"both ends beyond x = 0", {-20, 5, 10}, {-10, 5, 10}, false, {}, {}},
      {"across the whole playfield", {-40, 5, 80}, {200, 7, 80}, true, {0, 5.3333335f, 80}, {159.9f, 6.6666667f, 80}},
      {"entering over the far z edge", {20, 5, 200}, {20, 5, 100}, true, {20, 5, 159.9f}, {20, 5, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vec3 a = c.start, b = c.end;
    ASSERT_EQ(clip(f, a, b), c.kept);
    // After a rejection the ends have no expected values, so they are not compared.
    if (!c.kept) continue;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(a[i], c.clippedStart[i]);
      EXPECT_FLOAT_EQ(b[i], c.clippedEnd[i]);
    }
  }
}

TEST(ScenePlayfield, Veto) {
  const scenePlayfield f{4, 4, 40, 40, 160, 160};
  struct testCase {
    const char* name;
    vec3 position;
    std::optional<vec3> previous;
    bool replaced;
    vec3 result;
  };
  // A replaced position ends within 0.1 to 159.9 in x and 0.01 to 1999.9 in y. The limit that
  // triggers a replacement is wider than the one clamped to, which is why y = 1999.95 stays as it
  // is.
  const testCase cases[] = {
      {"inside, even above 1999.9", {10, 1999.95f, 10}, std::nullopt, false, {10, 1999.95f, 10}},
      {"y = 2000 with a previous position", {10, 2000, 10}, vec3{5, 5, 5}, true, {5, 5, 5}},
      {"y = 2000 without one", {10, 2000, 10}, std::nullopt, true, {10, 1999.9f, 10}},
      {"x below 0", {-3, 5, 10}, std::nullopt, true, {0.1f, 5, 10}},
      {"a previous position outside is clamped too", {170, 5, 10}, vec3{200, -4, 10}, true, {159.9f, 0.01f, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vec3 p = c.position;
    // The position is changed in place, and a null pointer stands for having no previous position.
    EXPECT_EQ(veto(f, p, c.previous ? &*c.previous : nullptr), c.replaced);
    EXPECT_EQ(p, c.result);
  }
}

TEST(SceneGeometry, ReadSceneGeometryNeedsEveryStaticInterior) {
  const auto withInteriors = [](std::vector<std::uint32_t> ids) {
    worldFiles f = outdoorFiles();
    tools::surfaceMesh floor;
    addFloor(floor, 1, -6, 4, -6, 4);
    // Each interior is 5 × 5 tiles at spacing 2, with a single room and one surface for room 0.
    for (std::uint32_t id : ids) f.library(id, 5, 5, {room({0, 0, 5, 5}, {0, 1, 0})}, {{0, floor}});
    return f.tree();
  };
  auto g = readSceneGeometry(withInteriors({1180, 1183, 1186, 1191}));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->interiors.size(), 4u);
  EXPECT_TRUE((*g)->playfields.contains(outdoorID));
  for (std::uint32_t id : staticInteriors) EXPECT_TRUE((*g)->physical(id));

  // Leaving out one interior, 1186, must fail the whole read rather than give a geometry with
  // three.
  auto lacking = readSceneGeometry(withInteriors({1180, 1183, 1191}));
  ASSERT_FALSE(lacking);
  EXPECT_TRUE(is(lacking.error(), fileNotExist()));
  // The message has to name the missing record by type and ID, so that the reader can tell which
  // interior is lacking.
  EXPECT_NE(lacking.error().message().find("1000001/1186"), std::string::npos) << lacking.error().message();
}

TEST(SceneGeometry, Physical) {
  const auto g = geometryOf(outdoorFiles());
  EXPECT_TRUE(g->physical(outdoorID));
  EXPECT_FALSE(g->physical(oddVersionID));  // outdoor, but no terrain
  EXPECT_FALSE(g->physical(555));
}

// The shipped data: all four interiors, and a mission of the mission library
// whose two rooms meet at one passage.
TEST(SceneGeometry, EmbeddedTree) {
  auto g = readSceneGeometry(embeddedFiles().sub("assets"));
  ASSERT_TRUE(g) << g.error().message();
  for (std::uint32_t id : staticInteriors) {
    SCOPED_TRACE(id);
    ASSERT_TRUE((*g)->interiors.contains(id));
    const auto& scene = *(*g)->interiors.at(id);
    EXPECT_EQ(scene.entrance, std::optional<std::size_t>(0));
    vec3 floorOut{}, normalOut{};
    scene.floor(floorOut, normalOut, {10, 2, 10});
    EXPECT_FLOAT_EQ(floorOut[1], 1);
  }
  auto content = std::make_unique<gameContent>();
  ASSERT_TRUE(loadGameContent(embeddedFiles().sub("gamedata"), *content).ok());
  (*g)->content = content.get();
  missionLayout layout;
  layout.library = 331;
  layout.width = 2;
  layout.depth = 4;
  layout.floorHeight = 10;
  layout.rooms = {{0, 0, 0, 0, 0}, {37, 0, 0, 2, 2}};
  ASSERT_TRUE((*g)->addMission(70000, layout).ok());
  const auto scene = (*g)->mission(70000);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->links.size(), 1u);
  EXPECT_EQ(scene->entrance, std::optional<std::size_t>(0));
  // A mission may not take the ID of an existing playfield. 1180 is one of the static interiors
  // loaded above.
  for (std::uint32_t id : {1180u, 950u}) {
    EXPECT_EQ((*g)->addMission(id, layout).message(),
              fmt::format("mission identity {} conflicts with a public playfield", id));
  }
  EXPECT_TRUE(close(*g).ok());
}

}  // namespace
}  // namespace qv
