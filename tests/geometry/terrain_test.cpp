/*
 * Checks how terrain files are parsed, how the ground answers height and normal queries, and where
 * line segments hit it. The reading and line tests write grids through tools::terrainFile and hand
 * the bytes to parseTerrain, so writer and parser have to agree on the layout; the elevation and
 * corner tests fill a terrain directly. A grid stores more samples than its usable cells need, and
 * the expected results rest on the bounds, not the full width, deciding what is inside.
 */
#include "geometry/grid_line.hpp"
#include "geometry/terrain.hpp"

#include "geometry_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qv {
namespace {

using tools::terrainGrid;

// Gives a valid baseline that a test then changes in one respect. Three cells a side need 4 × 4 =
// 16 samples; two usable cells of spacing 4 span 0 to 8, and level 10 at scale 0.5 is a height of
// 5.
terrainGrid flatGrid(std::uint32_t playfield, std::uint8_t level = 10) {
  terrainGrid g;
  g.playfield = playfield;
  g.width = g.height = 3;
  g.boundsWidth = g.boundsHeight = 2;
  g.spacing = 4;
  g.scale = 0.5f;
  g.samples.assign(16, level);
  return g;
}

// --- reading ---------------------------------------------------------------

TEST(TerrainRead, LoadErrors) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto withFactors = [](float spacing, float scale) {
    terrainGrid g = flatGrid(7);
    g.spacing = spacing;
    g.scale = scale;
    return tools::terrainFile({g});
  };
  // Resizes the samples along with the grid, so a rejected case fails for its sizes and not for a
  // sample count that no longer fits.
  const auto withSizes = [](std::uint16_t w, std::uint16_t h, std::uint16_t bw, std::uint16_t bh) {
    terrainGrid g = flatGrid(7);
    g.width = w;
    g.height = h;
    g.boundsWidth = bw;
    g.boundsHeight = bh;
    g.samples.assign((std::size_t(w) + 1) * (std::size_t(h) + 1), 1);
    return tools::terrainFile({g});
  };
  const std::string one = tools::terrainFile({flatGrid(7)});
  std::string twoAnnounced = one;
  // Byte 8 follows the eight-character magic and is the low byte of the record count, so the file
  // announces two records but holds one.
  twoAnnounced[8] = 2;
  std::string shortSamples = one;
  shortSamples.pop_back();
  const std::string bad = "invalid terrain record for playfield 7";
  struct testCase {
    const char* name;
    std::string bytes;
    std::string message;  // empty: accepted
  };
  // The explicit string lengths keep the embedded zero bytes. A record cut after 19 bytes has no
  // complete header, so its message names no playfield, while missing samples are found later and
  // do name 7. The largest finite spacing is still rejected: two usable cells of it exceed the
  // float range.
  const testCase cases[] = {
      {"valid", one, ""},
      {"no records", tools::terrainFile({}), ""},
      {"eleven bytes", std::string("QVTERR02\0\0\0", 11), "invalid terrain file header"},
      {"wrong magic", std::string("QVTERR01\0\0\0\0", 12), "invalid terrain file header"},
      {"one record fewer than announced", twoAnnounced, "truncated terrain record"},
      {"header cut short", one.substr(0, 12 + 19), "truncated terrain record"},
      {"samples cut short", shortSamples, bad},
      {"duplicate playfield", tools::terrainFile({flatGrid(7), flatGrid(7)}), bad},
      {"trailing byte", one + '\0', "unexpected bytes after terrain records"},
      {"zero width", withSizes(0, 3, 0, 2), bad},
      {"zero bounds height", withSizes(3, 3, 2, 0), bad},
      {"bounds wider than the grid", withSizes(3, 3, 4, 2), bad},
      {"bounds equal to the grid", withSizes(3, 3, 3, 3), ""},
      {"spacing 0", withFactors(0, 0.5f), bad},
      {"spacing negative", withFactors(-4, 0.5f), bad},
      {"spacing infinite", withFactors(inf, 0.5f), bad},
      {"spacing NaN", withFactors(nan, 0.5f), bad},
      {"spacing largest finite", withFactors(std::numeric_limits<float>::max(), 0.5f), bad},
      {"scale 0", withFactors(4, 0), bad},
      {"scale negative", withFactors(4, -0.2f), bad},
      {"scale infinite", withFactors(4, inf), bad},
      {"scale NaN", withFactors(4, nan), bad},
      {"tiny factors", withFactors(1e-30f, 1e-30f), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseTerrain(c.bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(TerrainRead, RecordsAreKeptByPlayfield) {
  terrainGrid a = flatGrid(950, 70), b = flatGrid(3, 4);
  // Playfield 950 is written before 3, so the lookups must go by number and not by place in the
  // file.
  auto r = parseTerrain(tools::terrainFile({a, b}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(950).heights, a.samples);
  EXPECT_EQ(r->at(3).boundsWidth, 2);
  EXPECT_FLOAT_EQ(*r->at(950).elevation(1, 1), 35.0f);
}

TEST(TerrainRead, MissingFileIsTheReadError) {
  auto r = readTerrain(embeddedFS::fromFiles({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), fileNotExist()));
}

// --- queries ---------------------------------------------------------------

// Usable 3 × 3 cells of spacing 2, heights byte × 0.5. Samples beyond the
// usable grid (column or row 3 and up) are 255 and must never be read.
terrain sloped() {
  terrain t;
  t.width = t.height = 4;
  t.boundsWidth = t.boundsHeight = 3;
  t.spacing = 2;
  t.scale = 0.5f;
  // Four cells a side need 5 × 5 samples, hence the row stride of 5 below. An unusable sample that
  // slipped into a result would count as a height of 127.5.
  t.heights.assign(25, 255);
  const std::uint8_t rows[3][3] = {{0, 4, 8}, {2, 10, 6}, {6, 2, 14}};
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) t.heights[std::size_t(j * 5 + i)] = rows[j][i];
  }
  return t;
}

TEST(TerrainQuery, Elevation) {
  const terrain t = sloped();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct testCase {
    const char* name;
    float x, z;
    std::optional<float> want;
  };
  // Cell (0, 0) is split from its low corner to the opposite one: at (1, 0.5) fx is 0.5 and fz
  // 0.25, giving 0 + 0.5 × 2 + 0.25 × 3 = 1.75. Cell (1, 0) is split the other way: with corner
  // heights 2, 4, 5 and 3, its middle is the mean of 4 and 5, not of 2 and 3.
  const testCase cases[] = {
      {"origin is inside", 0, 0, 0.0f},
      {"x at the usable width is outside", 6, 1, std::nullopt},
      {"z at the usable depth is outside", 1, 6, std::nullopt},
      {"just inside the far edge", 5.999f, 5.999f, 7.0f},
      {"negative x", -0.001f, 1, std::nullopt},
      {"NaN", nan, 1, std::nullopt},
      {"even cell, fx > fz", 1, 0.5f, 1.75f},
      {"even cell, fx < fz", 0.5f, 1, 1.5f},
      {"even cell, on the diagonal", 1, 1, 2.5f},
      {"odd cell, fx + fz < 1", 2.5f, 0.5f, 3.25f},
      {"odd cell, fx + fz > 1", 3.5f, 1.5f, 3.75f},
      {"odd cell, on the diagonal", 3, 1, 4.5f},
      {"last column is flat along x (1)", 4.5f, 1, 3.5f},
      {"last column is flat along x (2)", 5.5f, 1, 3.5f},
      {"last row is flat along z (1)", 1, 4.5f, 2.0f},
      {"last row is flat along z (2)", 1, 5.5f, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = t.elevation(c.x, c.z);
    // Stops on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-5f);
    }
  }
}

TEST(TerrainQuery, CornersAndSample) {
  const terrain t = sloped();
  // The corners run in a ring round the cell, (0, 0), (2, 0), (2, 2), (0, 2) in x and z, not row
  // by row.
  const auto q = t.corners(0, 0);
  EXPECT_EQ(q[0], (vec3{0, 0, 0}));
  EXPECT_EQ(q[1], (vec3{2, 2, 0}));
  EXPECT_EQ(q[2], (vec3{2, 5, 2}));
  EXPECT_EQ(q[3], (vec3{0, 1, 2}));
  // The last usable cell takes its neighbours from itself.
  const auto last = t.corners(2, 2);
  EXPECT_EQ(last[1][1], 7.0f);
  EXPECT_EQ(last[2][1], 7.0f);

  // Each normal is the unit upward normal of the triangle under the point.
  for (auto [x, z] : {std::pair{1.0f, 0.5f}, {0.5f, 1.0f}, {2.5f, 0.5f}, {3.5f, 1.5f}, {4.5f, 4.5f}}) {
    SCOPED_TRACE(testing::Message() << x << ", " << z);
    const auto s = t.sample(x, z);
    ASSERT_TRUE(s.found);
    EXPECT_FLOAT_EQ(s.height, *t.elevation(x, z));
    EXPECT_GT(s.normal[1], 0);
    EXPECT_NEAR(std::hypot(s.normal[0], s.normal[1], s.normal[2]), 1.0, 1e-6);
    // Points of the ground near the sample lie in the normal's plane.
    const float d = 0.05f;
    // The step has to stay inside the triangle under the point, or the second height would come
    // from another plane. From (1, 0.5) it reaches (1, 0.55), well short of the diagonal x = z.
    for (auto [dx, dz] : {std::pair{d, 0.0f}, {0.0f, d}}) {
      const vec3 step{dx, *t.elevation(x + dx, z + dz) - s.height, dz};
      EXPECT_NEAR(dot(step, s.normal), 0, 1e-4);
    }
  }
  const auto outside = t.sample(-1, 1);
  EXPECT_FALSE(outside.found);
  EXPECT_EQ(outside.normal, (vec3{}));

  terrain flat = t;
  std::fill(flat.heights.begin(), flat.heights.end(), 9);
  EXPECT_EQ(flat.sample(1, 0.5f).normal, (vec3{0, 1, 0}));
}

TEST(TerrainQuery, SurfaceNormal) {
  // The cross product is taken in argument order, so swapping the edges turns the normal
  // downwards, as the last check expects. Edges without a usable product fall back to straight up.
  EXPECT_EQ(surfaceNormal({0, 0, 1}, {1, 0, 0}), (vec3{0, 1, 0}));
  EXPECT_EQ(surfaceNormal({1, 2, 3}, {2, 4, 6}), (vec3{0, 1, 0}));  // parallel: length 0
  EXPECT_EQ(surfaceNormal({}, {}), (vec3{0, 1, 0}));
  EXPECT_EQ(surfaceNormal({1, 0, 0}, {0, 0, 1}), (vec3{0, -1, 0}));
}

// --- lines -----------------------------------------------------------------

TEST(GridLine, Walk) {
  // Diagonal from the middle of cell (0, 0): both boundaries are crossed at
  // the same parameter, and the tie steps along z first.
  gridLine g = newGridLine({0.5, 0.5}, {1, 1}, {1, 1});
  // Counts the cells still to visit, the first included: 1 + 1 step along x + 1 step along z.
  EXPECT_EQ(g.remaining, 3);
  EXPECT_EQ(g.cell, (std::array<int, 2>{0, 0}));
  g.advance();
  EXPECT_EQ(g.cell, (std::array<int, 2>{0, 1}));
  g.advance();
  EXPECT_EQ(g.cell, (std::array<int, 2>{1, 1}));
  g.advance();
  EXPECT_EQ(g.remaining, 0);

  gridLine one = newGridLine({2.25, 3.5}, {0.5, -0.25}, {2, 3});
  EXPECT_EQ(one.remaining, 1);

  // Going backwards along x only: the first boundary is at the cell's floor.
  gridLine back = newGridLine({3.5, 1.5}, {-2, 0}, {1, 1});
  EXPECT_EQ(back.step[0], -1);
  // Crossings are held in hundredths of the line: the boundary x = 3 is 0.5 away and the line
  // moves by 2, so 0.25 becomes 25. Without movement along z, infinity keeps that axis from being
  // stepped.
  EXPECT_FLOAT_EQ(back.next[0], 25);
  EXPECT_TRUE(std::isinf(back.next[1]));
  back.advance();
  EXPECT_EQ(back.cell, (std::array<int, 2>{2, 1}));
  back.advance();
  EXPECT_EQ(back.cell, (std::array<int, 2>{1, 1}));
}

TEST(TerrainLine, Cases) {
  terrainGrid g = flatGrid(1, 20);  // ground at 10 everywhere, usable x and z 0..8
  auto map = parseTerrain(tools::terrainFile({g}));
  ASSERT_TRUE(map) << map.error().message();
  const terrain& t = map->at(1);
  struct testCase {
    const char* name;
    vec3 start, end;
    bool hit;
    float t;
  };
  // A line rising from 8 to 12 passes height 10 without a hit, so the direction of crossing
  // matters. Falling from 11 to 9.5 reaches 10 after 1 / 1.5 = 2/3 of the way, at x = z = 5, one
  // cell further on both axes.
  const testCase cases[] = {
      {"down through the ground", {1, 12, 1}, {3, 8, 3}, true, 0.5f},
      {"hit in a later cell", {1, 11, 1}, {7, 9.5f, 7}, true, 2.0f / 3},
      {"upward never hits", {1, 8, 1}, {3, 12, 3}, false, 0},
      {"end exactly on the ground does not count", {1, 12, 1}, {3, 10, 3}, false, 0},
      {"end a little below counts", {1, 12, 1}, {3, 9.99f, 3}, true, 2 / 2.01f},
      {"above every corner", {1, 10.5f, 1}, {7, 10.2f, 7}, false, 0},
      {"starting outside the usable grid", {-6, 12, 3}, {10, 8, 3}, true, 0.5f},
      {"entirely outside", {-6, 12, 3}, {-2, 8, 3}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left unnormalised, so h.t is a fraction of the segment and not a distance.
    const vec3 dir = sub(c.end, c.start);
    const sceneHit h = t.line(c.start, c.end, dir);
    ASSERT_EQ(h.hit, c.hit);
    if (!h.hit) continue;
    EXPECT_NEAR(h.t, c.t, 1e-5);
    EXPECT_NEAR(h.point[1], 10, 1e-4);
    EXPECT_EQ(h.normal, (vec3{0, 1, 0}));
  }
}

}  // namespace
}  // namespace qv
