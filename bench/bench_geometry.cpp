// Geometry decoding, terrain queries and surface queries over a generated
// outdoor playfield of realistic size: 4,000 × 4,000 units (1,000 × 1,000
// terrain cells, 100 × 100 surface cells of 40 units) with about 100,000
// surface triangles. The data is generated here, in memory, with the same
// writers as the client data tree. The surface queries run on the single
// surface of 100,352 triangles over the whole playfield, beside a scan of
// every triangle for a sample of the same queries (counter `speedup`).
#include "geometry/surface.hpp"
#include "geometry/terrain.hpp"

#include "geometry_scan.hpp"
#include "geometry_writer.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace qv;

constexpr int cells = 100;          // surface cells per side
constexpr float cellSize = 40;      // units
constexpr int terrainCells = 1000;  // terrain cells per side, spacing 4

// One surface cell: a gently sloped floor patch split into 5 strips (10
// triangles), so the playfield holds 100 × 100 × 10 = 100,000 triangles.
std::string cellPayload(int column, int row, std::mt19937& rng) {
  std::uniform_real_distribution<float> lift(0, 3);
  tools::surfaceMesh mesh;
  const float x0 = column * cellSize + 2, z0 = row * cellSize + 2, x1 = x0 + 36, z1 = z0 + 36;
  const float y0 = 20 + lift(rng), y1 = 20 + lift(rng);
  for (int i = 0; i <= 5; ++i) {
    const float x = x0 + (x1 - x0) * float(i) / 5;
    mesh.vertices.push_back({x, y0, z0});
    mesh.vertices.push_back({x, y1, z1});
  }
  for (std::uint32_t i = 0; i < 5; ++i) {
    const std::uint32_t a = 2 * i, b = a + 1, c = a + 3, d = a + 2;
    mesh.triangles.push_back({a, b, c});
    mesh.triangles.push_back({a, c, d});
  }
  return tools::surfacePayload(
      tools::surfaceBody("", tools::surfaceTreeBlock(mesh, tools::vertexEncoding::packed, 999)));
}

const std::vector<std::string>& playfieldPayloads() {
  static const std::vector<std::string> payloads = [] {
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (int r = 0; r < cells; ++r) {
      for (int c = 0; c < cells; ++c) out.push_back(cellPayload(c, r, rng));
    }
    return out;
  }();
  return payloads;
}

float largeHeight(float x, float z) { return 20 + 5 * std::sin(x / 300) * std::cos(z / 200); }

// One surface of 100,352 triangles (a 224 × 224 grid of quads over the whole
// playfield), the worst case of a single resource.
const std::string& largePayload() {
  static const std::string payload = [] {
    tools::surfaceMesh mesh;
    constexpr int n = 224;
    for (int j = 0; j <= n; ++j) {
      for (int i = 0; i <= n; ++i) {
        const float x = 4000.0f * float(i) / n, z = 4000.0f * float(j) / n;
        mesh.vertices.push_back({x, largeHeight(x, z), z});
      }
    }
    const auto at = [](int i, int j) { return std::uint32_t(j * (n + 1) + i); };
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        mesh.triangles.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
        mesh.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
      }
    }
    return tools::surfacePayload(
        tools::surfaceBody("", tools::surfaceTreeBlock(mesh, tools::vertexEncoding::f32, 256)));
  }();
  return payload;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

void BM_DecodePlayfieldSurfaces(benchmark::State& state) {
  const auto& payloads = playfieldPayloads();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    std::vector<sceneSurface> decoded;
    decoded.reserve(payloads.size());
    for (const auto& p : payloads) {
      auto s = decodeSceneSurface(p, 4);
      if (!s) state.SkipWithError(s.error().message().c_str());
      s->primary->initialize();
      decoded.push_back(std::move(*s));
    }
    bytes = heapInUse() - before;
    benchmark::DoNotOptimize(decoded.data());
  }
  state.counters["surfaces"] = double(payloads.size());
  state.counters["triangles"] = double(payloads.size() * 10);
  state.counters["MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_DecodePlayfieldSurfaces)->Unit(benchmark::kMillisecond);

void BM_DecodeLargeSurface(benchmark::State& state) {
  const auto& payload = largePayload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    auto s = decodeSceneSurface(payload, 4);
    if (!s) state.SkipWithError(s.error().message().c_str());
    s->primary->initialize();
    bytes = heapInUse() - before;
    benchmark::DoNotOptimize(s->primary.get());
  }
  state.counters["triangles"] = 224.0 * 224 * 2;
  state.counters["payload_KiB"] = double(payload.size()) / 1024;
  state.counters["MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_DecodeLargeSurface)->Unit(benchmark::kMillisecond);

const terrain& playfieldTerrain() {
  static const terrain t = [] {
    const tools::terrainGrid g = tools::squareTerrain(1, terrainCells, 4, 0.5f, [](int i, int j) {
      return std::uint8_t(100 + 60 * std::sin(i / 37.0) * std::cos(j / 23.0));
    });
    auto m = parseTerrain(tools::terrainFile({g}));
    return std::move(m->at(1));
  }();
  return t;
}

void BM_ReadTerrain(benchmark::State& state) {
  const std::string file = [] {
    return tools::terrainFile(
        {tools::squareTerrain(1, terrainCells, 4, 0.2f, [](int, int) { return std::uint8_t(50); })});
  }();
  for (auto _ : state) benchmark::DoNotOptimize(parseTerrain(file));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
}
BENCHMARK(BM_ReadTerrain)->Unit(benchmark::kMillisecond);

// Segments of 10 to 50 units from 2 units above the ground to 2 below at a
// random point, in random directions: most hit, as movement and sight do.
void BM_TerrainLine(benchmark::State& state) {
  const terrain& t = playfieldTerrain();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> where(100, 3900), angle(0, 6.2831853f), length(10, 50);
  struct segment {
    vec3 start, end;
  };
  std::vector<segment> segments;
  for (int i = 0; i < 4096; ++i) {
    const float x = where(rng), z = where(rng), a = angle(rng), l = length(rng);
    const float x1 = x + l * std::cos(a), z1 = z + l * std::sin(a);
    segments.push_back({{x, *t.elevation(x, z) + 2, z}, {x1, *t.elevation(x1, z1) - 2, z1}});
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& s = segments[i++ & 4095];
    const sceneHit h = t.line(s.start, s.end, sub(s.end, s.start));
    hits += h.hit;
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["hit_ratio"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_TerrainLine);

const surfaceTree& largeTree() {
  static const sceneSurface surface = [] {
    auto s = decodeSceneSurface(largePayload(), 4);
    s->primary->initialize();
    return std::move(*s);
  }();
  return *surface.primary;
}

// Runs `tree` over the queries in the timed loop, then times the tree and a
// scan of every triangle over the first `sample` queries (the scan costs
// about a millisecond a query), checks that they agree and reports the rates.
template <typename Query>
void compareWithScan(benchmark::State& state, const std::vector<Query>& queries,
                     const std::function<sceneHit(const Query&)>& tree,
                     const std::function<sceneHit(const Query&)>& scan) {
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const sceneHit h = tree(queries[i++ % queries.size()]);
    hits += h.hit;
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["hit_ratio"] = double(hits) / double(state.iterations());

  constexpr std::size_t sample = 200;
  using clock = std::chrono::steady_clock;
  std::size_t disagreements = 0;
  const auto t0 = clock::now();
  for (std::size_t k = 0; k < sample; ++k) benchmark::DoNotOptimize(tree(queries[k]));
  const auto t1 = clock::now();
  for (std::size_t k = 0; k < sample; ++k) {
    const sceneHit a = scan(queries[k]), b = tree(queries[k]);
    disagreements += a.hit != b.hit || (a.hit && std::abs(a.t - b.t) > 1e-4f);
  }
  const auto t2 = clock::now();
  const double treeSeconds = std::chrono::duration<double>(t1 - t0).count();
  const double scanSeconds = std::chrono::duration<double>(t2 - t1).count() - treeSeconds;
  state.counters["scan_per_second"] = double(sample) / scanSeconds;
  state.counters["speedup"] = scanSeconds / treeSeconds;
  state.counters["disagreements"] = double(disagreements);
}

struct segmentQuery {
  vec3 start, end;
};

// Segments of 10 to 50 units from 2 above the surface to 2 below it, in
// random directions: most hit, as movement and sight do.
void BM_SurfaceLine(benchmark::State& state) {
  const surfaceTree& t = largeTree();
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> where(100, 3900), angle(0, 6.2831853f), length(10, 50);
  std::vector<segmentQuery> queries;
  for (int i = 0; i < 4096; ++i) {
    const float x = where(rng), z = where(rng), a = angle(rng), l = length(rng);
    const float x1 = x + l * std::cos(a), z1 = z + l * std::sin(a);
    queries.push_back({{x, largeHeight(x, z) + 2, z}, {x1, largeHeight(x1, z1) - 2, z1}});
  }
  compareWithScan<segmentQuery>(
      state, queries, [&](const segmentQuery& q) { return t.line(q.start, q.end); },
      [&](const segmentQuery& q) { return tools::scanLine(t, q.start, q.end); });
}
BENCHMARK(BM_SurfaceLine);

// Random points up to `lift` above the large surface.
std::vector<vec3> pointsAbove(unsigned seed, float lift) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> where(100, 3900), up(0, lift);
  std::vector<vec3> points;
  for (int i = 0; i < 4096; ++i) {
    const float x = where(rng), z = where(rng);
    points.push_back({x, largeHeight(x, z) + up(rng), z});
  }
  return points;
}

// Floors below points 0 to 10 units above the surface, dropping 50.
void BM_SurfaceFloor(benchmark::State& state) {
  const surfaceTree& t = largeTree();
  const auto queries = pointsAbove(22, 10);
  compareWithScan<vec3>(
      state, queries, [&](const vec3& p) { return t.floor(50, p); },
      [&](const vec3& p) { return tools::scanFloor(t, 50, p); });
}
BENCHMARK(BM_SurfaceFloor);

// Body spheres of radius 1 whose centres lie 0 to 1.5 units above the surface.
void BM_SurfaceSphere(benchmark::State& state) {
  const surfaceTree& t = largeTree();
  const auto queries = pointsAbove(23, 1.5f);
  compareWithScan<vec3>(
      state, queries, [&](const vec3& c) { return t.sphere(1, c); },
      [&](const vec3& c) { return tools::scanSphere(t, 1, c); });
}
BENCHMARK(BM_SurfaceSphere);

}  // namespace

BENCHMARK_MAIN();
