// Scene queries from many threads on one shared collision world while
// missions are registered and unregistered beside them.
//
// The world is generated here, in memory: an outdoor playfield of 4,000 ×
// 4,000 units (1,000 × 1,000 terrain cells, 100 × 100 surface cells of 40
// units, each with a raised floor and a wall) with water, and a room library
// whose two-room layout is the registered mission. Each benchmark thread
// issues line and floor queries in turn at random places, on the outdoor
// playfield (/0) or inside the mission scene (/1); one more thread adds and
// removes missions as fast as it can for the whole run. Counters:
// `queries_per_thread` (per second, per thread), `scaling` (the per-thread
// rate beside the one-thread rate of the same scene; 1.0 is perfect) and
// `registrations` (missions added per second by the churning thread).
#include "geometry/scene_geometry.hpp"

#include "gamedata/load.hpp"
#include "geometry_writer.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace qv;

constexpr std::uint32_t fieldID = 1, libraryID = 20, missionWorld = 9000;
constexpr int cellsPerSide = 100, terrainCells = 1000;
constexpr float cellSize = 40;

float groundHeight(float x, float z) { return 20 + 8 * std::sin(x / 170) * std::cos(z / 230); }

void addBox(tools::surfaceMesh& m, tools::point a, tools::point b, tools::point c, tools::point d) {
  const auto base = std::uint32_t(m.vertices.size());
  for (const auto& p : {a, b, c, d}) m.vertices.push_back(p);
  m.triangles.push_back({base, base + 1, base + 2});
  m.triangles.push_back({base, base + 2, base + 3});
}

// A floor 2 units above the ground's middle over most of the cell and a wall
// across it facing −x.
std::string cellSurface(int column, int row) {
  tools::surfaceMesh m;
  const float x0 = float(column) * cellSize, z0 = float(row) * cellSize;
  const float y = groundHeight(x0 + 20, z0 + 20) + 2;
  addBox(m, {x0 + 4, y, z0 + 4}, {x0 + 4, y, z0 + 36}, {x0 + 36, y, z0 + 36}, {x0 + 36, y, z0 + 4});
  addBox(m, {x0 + 30, y - 10, z0 + 10}, {x0 + 30, y - 10, z0 + 30}, {x0 + 30, y + 10, z0 + 30},
         {x0 + 30, y + 10, z0 + 10});
  return tools::surfacePayload(tools::surfaceBody("", tools::surfaceTreeBlock(m, tools::vertexEncoding::f32, 8)));
}

std::string roomSurface() {
  tools::surfaceMesh m;
  addBox(m, {-6, 1, -6}, {-6, 1, 4}, {4, 1, 4}, {4, 1, -6});
  addBox(m, {-6, 2, -6}, {-6, 2, -1}, {-1, 2, -1}, {-1, 2, -6});
  return tools::surfacePayload(tools::surfaceBody("", tools::surfaceTreeBlock(m, tools::vertexEncoding::f32, 8)));
}

missionLayout twoRooms() {
  missionLayout l;
  l.library = libraryID;
  l.width = 1;
  l.depth = 2;
  l.floorHeight = 4;
  l.rooms = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}};
  return l;
}

struct world {
  std::shared_ptr<sceneGeometry> geometry;
  gameContent content;
};

world& sharedWorld() {
  static world* w = [] {
    std::vector<tools::resourceRecord> records;
    std::vector<tools::waterPolygon> water;
    for (int i = 0; i < 20; ++i) {
      const float x = 100 + 190 * float(i), z = 200 + 180 * float(i % 7);
      const float y = groundHeight(x, z) + 0.5f;
      water.push_back({100u << 5, {{x, y, z}, {x + 60, y, z}, {x, y, z + 60}}, {{0, 1, 2}}});
    }
    records.push_back({resourcePlayfield, fieldID, 1,
                       tools::playfieldRecord(fieldID, "bench", fieldID, 10, cellsPerSide * cellsPerSide, water)});
    records.push_back({resourceTilemap, fieldID, 1, tools::outdoorTilemap(terrainCells, terrainCells, 4)});
    for (int r = 0; r < cellsPerSide; ++r) {
      for (int c = 0; c < cellsPerSide; ++c) {
        records.push_back(
            {resourceSurface, fieldID * 65536 + std::uint32_t(c + cellsPerSide * r), 4, cellSurface(c, r)});
      }
    }
    tools::dungeonGround g;
    g.width = 10;
    g.depth = 5;
    g.tiles.assign(50, 1);
    g.floors.assign(50, 10);
    g.ceilings.assign(50, 0);
    g.heights = {0, 60};
    tools::roomRecord a, b;
    a.bounds = b.bounds = {0, 0, 5, 5};
    a.position = b.position = {0, 1, 0};
    a.doors = {{-1, (2 << 2) | 2}, {-1, 22 << 2}};
    b.doors = {{-1, 22 << 2}};
    records.push_back(
        {resourcePlayfield, libraryID, 1, tools::roomLibraryRecord(libraryID, 60000 + libraryID, {a, b})});
    records.push_back({resourceTilemap, 60000 + libraryID, 1, tools::dungeonTilemapRecord(g)});
    records.push_back({resourceSurface, libraryID * 65536, 4, roomSurface()});
    records.push_back({resourceSurface, libraryID * 65536 + 1, 4, roomSurface()});
    const tools::resourceFiles files = tools::resourceDatabase(records);
    const embeddedFS tree = embeddedFS::fromFiles(
        {{std::string(gameDatabaseIndexPath), files.index}, {std::string(gameDatabaseDataPath), files.data}});

    auto* out = new world;
    auto db = readGameDatabase(tree);
    auto fields = outdoorPlayfields(*db);
    if (!db || !fields) std::abort();
    out->geometry = std::make_shared<sceneGeometry>(std::move(*db), std::move(*fields));
    out->geometry->content = &out->content;
    const tools::terrainGrid t = tools::squareTerrain(fieldID, terrainCells, 4, 0.25f, [](int i, int j) {
      return std::uint8_t(std::lround(groundHeight(4.0f * float(i), 4.0f * float(j)) / 0.25f));
    });
    auto grids = parseTerrain(tools::terrainFile({t}));
    if (!grids) std::abort();
    out->geometry->terrain = std::make_shared<const terrainMap>(std::move(*grids));
    // Every surface and the water decoded up front: the benchmark measures
    // queries, not first loads.
    for (std::uint32_t cell = 0; cell < cellsPerSide * cellsPerSide; ++cell) {
      if (!out->geometry->surface(fieldID * 65536 + cell)) std::abort();
    }
    if (!out->geometry->water(fieldID, out->geometry->terrain->at(fieldID))) std::abort();
    if (out->geometry->addMission(missionWorld, twoRooms())) std::abort();
    return out;
  }();
  return *w;
}

struct query {
  bool line;
  vec3 a, b;
};

std::vector<query> queries(bool mission, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<query> out;
  if (mission) {
    // The two rooms cover x 0..10 and z 0..20 at floor 1.
    std::uniform_real_distribution<float> x(0.5f, 9.5f), z(0.5f, 19.5f), up(1.2f, 4);
    for (int i = 0; i < 4096; ++i) {
      const vec3 p{x(rng), up(rng), z(rng)};
      out.push_back({i % 2 == 0, p, {x(rng), 0.5f, z(rng)}});
    }
    return out;
  }
  std::uniform_real_distribution<float> where(50, 3950), angle(0, 6.2831853f), length(10, 50), up(0, 6);
  for (int i = 0; i < 4096; ++i) {
    const float x = where(rng), z = where(rng), a = angle(rng), l = length(rng);
    const float x1 = x + l * std::cos(a), z1 = z + l * std::sin(a);
    out.push_back({i % 2 == 0, {x, groundHeight(x, z) + up(rng), z}, {x1, groundHeight(x1, z1) - 2, z1}});
  }
  return out;
}

std::atomic<std::int64_t> registrations{0};
std::jthread churner;
std::map<int, double> singleThreadRate;  // by scene, from the one-thread run

void BM_SceneQueries(benchmark::State& state) {
  world& w = sharedWorld();
  const bool mission = state.range(0) == 1;
  const std::uint32_t playfield = mission ? missionWorld : fieldID;
  const terrain* ground = mission ? nullptr : &w.geometry->terrain->at(fieldID);
  const auto qs = queries(mission, 31 + unsigned(state.thread_index()));
  if (state.thread_index() == 0) {
    registrations = 0;
    churner = std::jthread([&w](std::stop_token stop) {
      for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
        const std::uint32_t world = missionWorld + 1 + i % 16;
        if (w.geometry->addMission(world, twoRooms())) std::abort();
        w.geometry->removeMission(world);
        ++registrations;
      }
    });
  }
  std::size_t i = 0, hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const query& q = qs[i++ & 4095];
    if (q.line) {
      hits += w.geometry->line(playfield, ground, true, q.a, q.b).hit;
    } else {
      vec3 floorOut{}, normalOut{};
      benchmark::DoNotOptimize(w.geometry->floor(playfield, ground, floorOut, normalOut, q.a));
      benchmark::DoNotOptimize(floorOut);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = double(state.iterations()) / seconds;
  state.counters["queries_per_thread"] = benchmark::Counter(rate, benchmark::Counter::kAvgThreads);
  state.counters["line_hit_ratio"] =
      benchmark::Counter(2.0 * double(hits) / double(state.iterations()), benchmark::Counter::kAvgThreads);
  if (state.threads() == 1) singleThreadRate[int(state.range(0))] = rate;
  if (const auto base = singleThreadRate.find(int(state.range(0))); base != singleThreadRate.end()) {
    state.counters["scaling"] = benchmark::Counter(rate / base->second, benchmark::Counter::kAvgThreads);
  }
  if (state.thread_index() == 0) {
    churner.request_stop();
    churner.join();
    state.counters["registrations"] = double(registrations.load()) / seconds;
  }
}
BENCHMARK(BM_SceneQueries)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
