// Water polygons to volumes, zones and the water-surface query.
#include "geometry/water.hpp"

#include "geometry_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

// A playfield of 10 × 10 cells of 40 units (10 tiles of 4 units each).
constexpr std::uint32_t tilesPerCell = 10;
// Must agree with waterGround and the record: 10 cells of 40 units make the 400 units of each
// side.
const scenePlayfield field{10, 10, 40, 40, 400, 400};

// The usable 100 tiles of 4 units cover the same 400 units as the field, and at 10 tiles per cell
// they give its 10 zones a side. The heights stay empty, since these tests set up sizes alone.
terrain waterGround() {
  terrain t;
  t.width = t.height = 102;
  t.boundsWidth = t.boundsHeight = 100;
  t.spacing = 4;
  t.scale = 0.2f;
  return t;
}

result<sceneWater> waterOf(const std::vector<tools::waterPolygon>& polygons) {
  return readSceneWater(tools::playfieldRecord(9, "water", 9, tilesPerCell, 100, polygons), field, waterGround());
}

// A failed read is reported but does not end the test; the caller goes on with an empty water, so
// a test that indexes volumes or zones has to assert their count first.
sceneWater mustRead(const std::vector<tools::waterPolygon>& polygons) {
  auto w = waterOf(polygons);
  EXPECT_TRUE(w) << w.error().message();
  return w ? std::move(*w) : sceneWater{};
}

// The bits from 5 up hold the depth in tenths of a unit, 30 for a depth of 3, and the low bits
// hold the kind. Bit 0 is clear, so the polygon counts as flat.
constexpr std::uint32_t flatKind2Depth3 = (30u << 5) | 2;  // 962

TEST(Water, PolygonsToVolumes) {
  struct testCase {
    const char* name;
    tools::waterPolygon polygon;
    std::size_t volumes;
  };
  // Bit 0 of the polygon's first word selects the sloped treatment. Cutting the sloped triangle
  // into ten bands leaves one triangle at its single low corner and nine four-sided strips of two
  // triangles each, 1 + 9 × 2 = 19. The split limit is strict: 100 × 100 = 10,000 stays whole, 101
  // × 100 = 10,100 does not.
  const testCase cases[] = {
      {"3 vertices use their face without bit 0", {0, {{10, 5, 10}, {10, 5, 20}, {20, 5, 10}}, {{0, 1, 2}}}, 1},
      {"3 vertices, no face", {0, {{10, 5, 10}, {10, 5, 20}, {20, 5, 10}}, {}}, 0},
      {"4 vertices without bit 0: a fan of 4",
       {0, {{10, 5, 10}, {10, 5, 20}, {20, 5, 20}, {20, 5, 10}}, {{0, 1, 2}}},
       4},
      {"0 vertices", {0, {}, {}}, 0},
      {"sloped, flatter than 0.1: the face unchanged",
       {3, {{10, 5, 10}, {10, 5.05f, 20}, {20, 5, 10}}, {{0, 1, 2}}},
       1},
      {"sloped over 2 units: ten bands", {3, {{10, 7, 10}, {10, 5, 20}, {20, 7, 10}}, {{0, 1, 2}}}, 19},
      {"twice-area exactly 10,000: not split", {0, {{10, 5, 10}, {10, 5, 110}, {110, 5, 10}}, {{0, 1, 2}}}, 1},
      {"twice-area 10,100: split in four", {0, {{10, 5, 10}, {10, 5, 110}, {111, 5, 10}}, {{0, 1, 2}}}, 4},
      {"two equal vertices: dropped", {0, {{10, 5, 10}, {10, 5, 10}, {20, 5, 10}}, {{0, 1, 2}}}, 0},
      {"centroid west of the map: dropped", {0, {{-300, 5, 10}, {-300, 5, 20}, {-290, 5, 10}}, {{0, 1, 2}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sceneWater w = mustRead({c.polygon});
    ASSERT_EQ(w.volumes.size(), c.volumes);
    for (const auto& v : w.volumes) {
      EXPECT_GT(v.normal[1], 0);  // wound so that the normal points up
      // The slope bit belongs to the record and must not survive into a volume, so a polygon word
      // of 3 yields kind 2.
      EXPECT_EQ(v.kind & 1, 0u);
    }
  }
}

TEST(Water, SlopedBandsReachBelowTheLowestVertex) {
  const sceneWater w = mustRead({{3, {{10, 7, 10}, {10, 5, 20}, {20, 7, 10}}, {{0, 1, 2}}}});
  ASSERT_EQ(w.volumes.size(), 19u);
  float top = -1e9f, bottom = 1e9f;
  for (const auto& v : w.volumes) {
    // Index 4 of the bounds is the highest y and index 1 the lowest.
    top = std::max(top, v.bounds[4]);
    bottom = std::min(bottom, v.bounds[1]);
    EXPECT_EQ(v.kind, 2u);
    EXPECT_EQ(v.clipOffset, waterUnlimitedDepth);
  }
  EXPECT_FLOAT_EQ(top, 7);
  // The lowest band reaches past the vertex at 5 by 0.030301 of the 2-unit drop, to about 4.9394.
  EXPECT_NEAR(bottom, 5 - 0.030301f * 2, 1e-5);
}

TEST(Water, SurfaceQuery) {
  // A flat pond at 11 with depth 3 over x, z 40..80, then an unlimited
  // pond at 12 over the same place.
  const std::vector<tools::waterPolygon> ponds{
      {flatKind2Depth3, {{40, 11, 40}, {40, 11, 80}, {80, 11, 80}, {80, 11, 40}}, {}},
      {4, {{40, 12, 40}, {40, 12, 80}, {80, 12, 80}, {80, 12, 40}}, {}},
  };
  const sceneWater w = mustRead(ponds);
  const sceneWater none = mustRead({});
  struct testCase {
    const char* name;
    const sceneWater& water;
    std::size_t cell;
    float y;
    vec3 floor;
    float height;
    std::uint32_t kind = 0;
  };
  // Cell 11 is column 1, row 1 and covers x and z from 40 to 80. The pond at 11 reaches down to 11
  // - 3 = 8, so y = 8 is inside and 7.9 is not, and the unlimited pond behind it is then not
  // tried. A floor at 11 is not below the first pond's surface, so that pond is passed over and
  // the one at 12 answers.
  const testCase cases[] = {
      {"inside the pond", w, 11, 9, {50, 5, 55}, 11, 2},
      {"exactly at the depth", w, 11, 8, {50, 5, 55}, 11, 2},
      {"deeper than the depth: the later pond does not count", w, 11, 7.9f, {50, 5, 55}, waterNone},
      {"floor above all water", w, 11, 20, {50, 12.5f, 50}, waterAboveAll},
      {"floor at the pond's top height", w, 11, 20, {50, 11, 55}, 12, 4},
      {"outside the ponds", w, 11, 9, {85, 5, 50}, waterNone},
      {"floor on the pond's outer edge x = 40", w, 11, 9, {40, 5, 50}, waterNone},
      {"a cell the ponds do not reach", w, 99, 9, {390, 5, 390}, waterNone},
      {"a cell beyond the grid", w, 100, 9, {50, 5, 50}, waterNone},
      {"no water: floor above 0", none, 11, 9, {50, 0.5f, 50}, waterAboveAll},
      {"no water: floor at 0", none, 11, 9, {50, 0, 50}, waterNone},
      {"no water: floor below 0", none, 11, 9, {50, -5, 50}, waterNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const waterSurface s = c.water.surface(c.cell, c.y, c.floor);
    EXPECT_FLOAT_EQ(s.height, c.height);
    EXPECT_EQ(s.kind, c.kind);
    if (s.height > 0) {
      EXPECT_EQ(s.normal, (vec3{0, 1, 0}));
    }
  }
  // Without water the maximum is 0, which is why a floor at 0.5 counts as above all water and one
  // at 0 does not.
  EXPECT_FLOAT_EQ(w.maxHeight, 12);
  EXPECT_FLOAT_EQ(none.maxHeight, 0);
}

TEST(Water, ZonesCoverTheBoxAndOneCellAround) {
  // One small triangle inside cell (1, 1).
  const sceneWater w = mustRead({{0, {{50, 5, 50}, {50, 5, 60}, {60, 5, 50}}, {{0, 1, 2}}}});
  ASSERT_EQ(w.zones.size(), 100u);
  for (std::size_t z = 0; z < 10; ++z) {
    for (std::size_t x = 0; x < 10; ++x) {
      // The triangle spans 50 to 60, which is cell 1 on both axes; one cell more on each side
      // gives 0 to 2, nine zones in all. The other zones keep the maximum height -1.
      const bool near = x <= 2 && z <= 2;
      EXPECT_EQ(w.zones[x + 10 * z].volumes.size(), near ? 1u : 0u) << x << "," << z;
      EXPECT_FLOAT_EQ(w.zones[x + 10 * z].maxHeight, near ? 5.0f : -1.0f);
    }
  }
}

TEST(Water, RecordErrors) {
  const auto base = tools::playfieldRecord(9, "water", 9, tilesPerCell, 100,
                                           {{0, {{10, 5, 10}, {10, 5, 20}, {20, 5, 10}}, {{0, 1, 2}}}});
  // Offsets from here: polygon count at 0, polygon word at 4, vertex count at 8, three vertices of
  // 12 bytes from 12, face count at 48 and first face index at 52.
  const std::size_t polygonAt = 52 + 4 * 100;  // header, then one object count per cell
  // Overwrites four bytes, lowest first, and keeps the length, so each changed payload differs
  // from the valid one in a single word.
  const auto withWord = [&](std::size_t at, std::uint32_t v) {
    std::string p = base;
    for (int i = 0; i < 4; ++i) p[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return p;
  };
  terrain odd = waterGround();
  // 110 tiles at 10 per cell would need 11 zones across where the field has 10.
  odd.boundsWidth = 110;
  struct testCase {
    const char* name;
    std::string payload;
    terrain ground;
    std::string message;
  };
  const testCase cases[] = {
      {"short header", base.substr(0, 51), waterGround(), "invalid outdoor water header"},
      {"word 0 not 8", withWord(0, 7), waterGround(), "invalid outdoor water header"},
      {"tilemap differs from the id", withWord(40, 10), waterGround(), "invalid outdoor water header"},
      {"no tiles per cell", withWord(44, 0), waterGround(), "invalid outdoor water header"},
      {"cell count differs", withWord(48, 99), waterGround(), "invalid outdoor water header"},
      {"terrain of another width", base, odd, "outdoor water zones do not match terrain"},
      {"cell objects beyond the end", withWord(52, 1000), waterGround(), "truncated outdoor zone objects"},
      {"polygon count beyond the end", withWord(polygonAt, 5), waterGround(), "invalid outdoor water polygon count"},
      {"vertex count beyond the end", withWord(polygonAt + 8, 9), waterGround(), "truncated outdoor water vertices"},
      {"nonfinite vertex", withWord(polygonAt + 12, 0x7FC00000), waterGround(), "nonfinite outdoor water vertex"},
      {"face count beyond the end", withWord(polygonAt + 48, 3), waterGround(), "truncated outdoor water faces"},
      {"face index not below the vertex count", withWord(polygonAt + 52, 3), waterGround(),
       "invalid outdoor water face index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = readSceneWater(c.payload, field, c.ground);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv
