// Segment, floor and sphere queries over decoded surfaces.
#include "geometry/surface.hpp"

#include "geometry_scan.hpp"
#include "geometry_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qv {
namespace {

// Checks line, floor and sphere queries on small hand-made meshes and then on a large random
// sample. A mesh is written out as a surface body and decoded again, so the queries run on the
// same trees that real records would give. The edge-case tables fix what happens on boundaries,
// ties and misses; the last test compares the tree walks with a plain scan of the triangles. The
// winding of each quad matters throughout, since it decides which side a face can be hit from.
tools::surfaceMesh quad(const std::array<tools::point, 4>& q) {
  tools::surfaceMesh m;
  m.vertices.assign(q.begin(), q.end());
  m.triangles = {{0, 1, 2}, {0, 2, 3}};
  return m;
}

// Triangle indices count from the start of their own mesh, so they are shifted by the number of
// vertices already present. That number must be read before the insertion: a quad appended to four
// vertices turns {0, 1, 2} into {4, 5, 6}.
void append(tools::surfaceMesh& into, const tools::surfaceMesh& m) {
  const auto base = std::uint32_t(into.vertices.size());
  into.vertices.insert(into.vertices.end(), m.vertices.begin(), m.vertices.end());
  for (auto t : m.triangles) into.triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
}

// A surface whose first tree block (the primary tree) and optional second
// block (the invisible tree) hold the meshes.
sceneSurface surfaceOf(const tools::surfaceMesh& primary, const tools::surfaceMesh* invisible = nullptr,
                       int group = 999) {
  // Group is passed on to the tree writer: a small value cuts the mesh into many nodes, as the
  // scan test at the end needs.
  const std::string first = tools::surfaceTreeBlock(primary, tools::vertexEncoding::f32, group);
  const std::string second = invisible ? tools::surfaceTreeBlock(*invisible, tools::vertexEncoding::f32, group) : "";
  auto s = decodeSurfaceBody(tools::surfaceBody(first, second));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// The floor square y = 0 over x, z 0..10, wound upward, with a hole of no
// geometry beyond it.
const tools::surfaceMesh floorSquare = quad({{{0, 0, 0}, {0, 0, 10}, {10, 0, 10}, {10, 0, 0}}});
// A wall x = 0 facing +x, meeting the floor square's edge.
const tools::surfaceMesh wall = quad({{{0, -5, -10}, {0, 5, -10}, {0, 5, 20}, {0, -5, 20}}});

TEST(SurfaceLine, EdgeCases) {
  const sceneSurface plain = surfaceOf(floorSquare);
  const sceneSurface both = surfaceOf(floorSquare, &wall);
  struct testCase {
    const char* name;
    // The cases hold references, so the surfaces must be declared before the table and outlive it.
    const sceneSurface& surface;
    vec3 start, end;
    bool hit;
    float t = 0;
    vec3 point{};
    vec3 normal{0, 1, 0};
  };
  // Here t is the fraction of the segment covered, and it counts from 0 up to but not including 1.
  // From (1, 1, 3) to (−1, −1, 3), floor and wall are both met at t = 0.5, and the wall's normal
  // shows that the invisible tree won. Ending at y = −3 instead meets the floor at t = 0.25,
  // before the wall at 0.5.
  const testCase cases[] = {
      {"straight down through the floor", plain, {2, 1, 3}, {2, -1, 3}, true, 0.5f, {2, 0, 3}},
      {"in the floor's plane", plain, {1, 0, 1}, {5, 0, 5}, false},
      {"along the normal, from below", plain, {2, -1, 3}, {2, 1, 3}, false},
      {"ending exactly on the floor (t = 1)", plain, {2, 1, 3}, {2, 0, 3}, false},
      {"starting exactly on the floor (t = 0)", plain, {2, 0, 3}, {2, -1, 3}, true, 0, {2, 0, 3}},
      {"touching the outer edge x = 0", plain, {0, 1, 5}, {0, -1, 5}, true, 0.5f, {0, 0, 5}},
      {"touching a corner", plain, {10, 1, 10}, {10, -1, 10}, true, 0.5f, {10, 0, 10}},
      {"on the shared diagonal", plain, {4, 1, 4}, {4, -1, 4}, true, 0.5f, {4, 0, 4}},
      {"over the hole", plain, {20, 1, 20}, {20, -1, 20}, false},
      {"slanted, through the floor", plain, {1, 2, 1}, {5, -2, 5}, true, 0.5f, {3, 0, 3}},
      {"invisible tree wins the tie", both, {1, 1, 3}, {-1, -1, 3}, true, 0.5f, {0, 0, 3}, {1, 0, 0}},
      {"nearer invisible hit", both, {1, 1, 3}, {-1, -0.5f, 3}, true, 0.5f, {0, 0.25f, 3}, {1, 0, 0}},
      {"nearer primary hit", both, {1, 1, 3}, {-1, -3, 3}, true, 0.25f, {0.5f, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sceneHit h = c.surface.line(c.start, c.end);
    ASSERT_EQ(h.hit, c.hit);
    if (!c.hit) continue;
    // The stored hit may carry small rounding errors, so these comparisons use tolerances instead
    // of exact equality.
    EXPECT_NEAR(h.t, c.t, 1e-5);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(h.point[a], c.point[a], 1e-4) << "axis " << a;
      EXPECT_NEAR(h.normal[a], c.normal[a], 1e-5) << "axis " << a;
    }
  }
  EXPECT_FALSE(sceneSurface{}.line({2, 1, 3}, {2, -1, 3}).hit);  // a surface without trees
}

TEST(SurfaceFloor, EdgeCases) {
  tools::surfaceMesh m = floorSquare;
  // A ceiling over the floor at y = 1, wound downward: never a floor.
  append(m, quad({{{0, 1, 0}, {10, 1, 0}, {10, 1, 10}, {0, 1, 10}}}));
  const sceneSurface s = surfaceOf(m);
  struct testCase {
    const char* name;
    float drop;
    vec3 position;
    bool hit;
    float t;
    vec3 point;
  };
  // For a floor query t is the fraction of the drop: from y = 2 with a drop of 5 the floor at 0
  // gives 2 / 5 = 0.4. A drop of 1.5 ends at y = 0.5 and misses.
  const testCase cases[] = {
      {"from above, through the ceiling", 5, {2, 2, 3}, true, 0.4f, {2, 0, 3}},
      {"exactly on the floor", 5, {2, 0, 3}, true, 0, {2, 0, 3}},
      {"over the hole", 5, {20, 3, 20}, false, 0, {20, 0, 20}},
      {"below the floor", 5, {2, -0.5f, 3}, false, 0, {2, 0, 3}},
      {"drop too short", 1.5f, {2, 2, 3}, false, 0, {2, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sceneHit h = s.primary->floor(c.drop, c.position);
    ASSERT_EQ(h.hit, c.hit);
    // Misses are checked too, as they still fill the answer: t is 0, the point keeps x and z with
    // y = 0, and the normal points up. Callers must therefore look at hit first.
    EXPECT_NEAR(h.t, c.t, 1e-6);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(h.point[a], c.point[a], 1e-5);
    EXPECT_EQ(h.normal, (vec3{0, 1, 0}));
  }
}

TEST(SurfaceSphere, EdgeCases) {
  // One triangle a (0, 0, 0), b (0, 0, 10), c (10, 0, 10), facing up.
  tools::surfaceMesh tri;
  tri.vertices = {{0, 0, 0}, {0, 0, 10}, {10, 0, 10}};
  tri.triangles = {{0, 1, 2}};
  const sceneSurface s = surfaceOf(tri);
  struct testCase {
    const char* name;
    float radius;
    vec3 centre;
    bool hit;
    float distance = 0;
    vec3 point{};
  };
  // For a sphere t is the distance from the centre to the nearest point. Beyond vertex a it is √(1
  // + 0.25 + 1) = 1.5, and beyond the edge √(0.75² + 1) = 1.25. A distance equal to the radius
  // still counts, but a centre behind the face misses even when it is close enough.
  const testCase cases[] = {
      {"centre in the plane, inside", 1, {2, 0, 5}, true, 0, {2, 0, 5}},
      {"centre above the face", 1, {2, 0.5f, 5}, true, 0.5f, {2, 0, 5}},
      {"centre behind the face", 1, {2, -0.1f, 5}, false},
      {"centre beyond vertex a", 2, {-1, 0.5f, -1}, true, 1.5f, {0, 0, 0}},
      {"centre beyond the edge x = 0", 1.25f, {-0.75f, 1, 5}, true, 1.25f, {0, 0, 5}},
      {"exactly at the radius", 1, {2, 1, 5}, true, 1, {2, 0, 5}},
      {"beyond the radius", 1, {2, 1.005f, 5}, false},
      {"far beyond", 1, {2, 1.5f, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sceneHit h = s.sphere(c.radius, c.centre);
    ASSERT_EQ(h.hit, c.hit);
    if (!c.hit) continue;
    EXPECT_NEAR(h.t, c.distance, 1e-5);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(h.point[a], c.point[a], 1e-5) << "axis " << a;
    // The normal is the face's own, even when the nearest point is on an edge or vertex, so it
    // need not point towards the centre.
    EXPECT_EQ(h.normal, (vec3{0, 1, 0}));
  }
}

TEST(SurfaceSphere, FaceBeatsEdgeAtNearlyTheSameDistance) {
  // The floor's two triangles meet at the diagonal x = z. A centre just
  // beyond the first triangle's diagonal edge lies over the second's face:
  // within 0.0001 in squared distance, the face wins over the earlier edge.
  const sceneSurface s = surfaceOf(floorSquare);
  // The nearest point on the diagonal is (4, 0, 4), at a squared distance of 0.25 + 2 · 0.005² =
  // 0.25005. The second triangle's face lies at 0.25, directly below the centre.
  const sceneHit h = s.sphere(1, {4.005f, 0.5f, 3.995f});
  ASSERT_TRUE(h.hit);
  EXPECT_NEAR(h.t, 0.5f, 1e-6);
  // An answer from the edge would give x = 4 and z = 4, so these tight tolerances tell the two
  // apart.
  EXPECT_NEAR(h.point[0], 4.005f, 1e-6);
  EXPECT_NEAR(h.point[2], 3.995f, 1e-6);
}

// A rolling landscape with walls and overhangs, cut into small groups so
// the kd-tree has many levels: the walks agree with a scan of every triangle.
TEST(SurfaceQueries, TreeWalksAgreeWithAScan) {
  tools::surfaceMesh m;
  constexpr int n = 24;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      const float x = float(i) * 2, z = float(j) * 2;
      m.vertices.push_back({x, 3 * std::sin(x / 7) * std::cos(z / 5), z});
    }
  }
  // A row holds n + 1 vertices, one more than its squares, hence the stride of 25.
  const auto at = [](int i, int j) { return std::uint32_t(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Both triangles of a square are wound upward, so the landscape can answer floor queries.
      m.triangles.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
      m.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
    }
  }
  for (float x : {15.0f, 35.0f}) append(m, quad({{{x, -5, 5}, {x, 8, 5}, {x, 8, 50}, {x, -5, 50}}}));
  // The deck also faces up and lies above the landscape, whose height stays within ±3, so a drop
  // from above can cross two floors and must answer the higher one.
  append(m, quad({{{10, 6, 10}, {10, 6, 40}, {50, 6, 40}, {50, 6, 10}}}));  // a bridge deck
  const sceneSurface s = surfaceOf(m, nullptr, 4);
  const surfaceTree& tree = *s.primary;
  // With only a few nodes, the walks would hardly skip anything and the comparison would prove
  // little.
  ASSERT_GT(tree.nodes.size(), 50u) << tree.nodes.size();

  // A fixed seed makes a failing k repeatable on the same standard library. The distributions may
  // differ between libraries, so the counts at the end are only loose lower bounds.
  std::mt19937 rng(5);
  // The landscape covers 0 to 48 in x and z. Drawing from −5 to 65 also puts points outside it,
  // which gives misses.
  std::uniform_real_distribution<float> where(-5, 65), height(-6, 10), offset(-8, 8);
  int lineHits = 0, floorHits = 0, sphereHits = 0;
  for (int k = 0; k < 800; ++k) {
    const vec3 a{where(rng), height(rng), where(rng)};
    const vec3 b{a[0] + offset(rng), a[1] + offset(rng), a[2] + offset(rng)};
    // The scan takes the same tree but is the reference: the walk may skip nodes only if the
    // outcome stays the same.
    const sceneHit tl = tree.line(a, b), sl = tools::scanLine(tree, a, b);
    // Agreement on hit comes first, since t is compared only when both found something.
    ASSERT_EQ(tl.hit, sl.hit) << k;
    if (tl.hit) {
      ++lineHits;
      ASSERT_NEAR(tl.t, sl.t, 1e-5) << k;
    }
    // A drop of 12 from heights between −6 and 10 starts some queries below the landscape and lets
    // others fall through to it.
    const sceneHit tf = tree.floor(12, a), sf = tools::scanFloor(tree, 12, a);
    ASSERT_EQ(tf.hit, sf.hit) << k;
    if (tf.hit) {
      ++floorHits;
      ASSERT_NEAR(tf.point[1], sf.point[1], 1e-4) << k;
    }
    const sceneHit ts = tree.sphere(1.5f, a), ss = tools::scanSphere(tree, 1.5f, a);
    ASSERT_EQ(ts.hit, ss.hit) << k;
    if (ts.hit) {
      ++sphereHits;
      ASSERT_NEAR(ts.t, ss.t, 1e-4) << k;
    }
  }
  // The sample exercises both outcomes of every query.
  EXPECT_GT(lineHits, 50) << lineHits;
  EXPECT_GT(floorHits, 150) << floorHits;
  EXPECT_GT(sphereHits, 50) << sphereHits;
}

}  // namespace
}  // namespace qv
