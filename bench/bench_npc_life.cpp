// NPC life under load, a plain program:
// 1. `advanceNPCs` with 2,000 roaming creatures in one zone on an outdoor
//    playfield with terrain (physical: every walk is simulated against the
//    ground and every new destination probed), one ready player in view of
//    all of them: the step's time per 250 ms stage, p50/p99/max beside the
//    250 ms budget.
// 2. `planNPCRoute` in a 20 × 20 interior with a block in the middle: a goal
//    behind the block (a search) beside a goal in plain sight (the
//    straight-line answer, one probe), same run.
#include "geometry/mission_scene.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry_writer.hpp"
#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_navigation.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "support/ready_client.hpp"
#include "support/scripted_conn.hpp"
#include "world/npc_restore.hpp"
#include "world/state.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using namespace qv;
using namespace std::chrono_literals;

constexpr std::uint32_t outdoor = 100;
constexpr std::uint32_t interior = 40;
constexpr std::uint32_t creature = 31001;
// Ties three places together: the creature's MonsterData leads to the species, the species'
// Stats[12] holds this number, and the collision model record is stored under it.
constexpr std::uint32_t model = 5001;

// Appends four corners and two triangles that share the diagonal a–c. The corners must be given in
// order around the edge; that order also sets the winding of both triangles.
void quad(tools::surfaceMesh& m, tools::point a, tools::point b, tools::point c, tools::point d) {
  const auto base = std::uint32_t(m.vertices.size());
  for (const tools::point& p : {a, b, c, d}) m.vertices.push_back(p);
  m.triangles.push_back({base, base + 1, base + 2});
  m.triangles.push_back({base, base + 2, base + 3});
}

std::string surfaceOf(const tools::surfaceMesh& m) {
  return tools::surfacePayload(tools::surfaceBody("", tools::surfaceTreeBlock(m, tools::vertexEncoding::f32, 8)));
}

// An outdoor playfield of 400 × 400 (10 × 10 cells of 40, terrain at 10)
// and the interior with its block.
std::shared_ptr<sceneGeometry> world() {
  std::vector<tools::resourceRecord> records;
  records.push_back({resourcePlayfield, outdoor, 1, tools::playfieldRecord(outdoor, "field", outdoor, 10, 100, {})});
  records.push_back({resourceTilemap, outdoor, 1, tools::outdoorTilemap(100, 100, 4)});
  tools::surfaceMesh room;
  // The floor, 20 × 20 at height 1. The next three quads are the block's sides at x 9, x 11 and z
  // 14. It starts at the room's edge, z 0, so the way past it on the floor is the strip from z 14
  // to z 20.
  quad(room, {0, 1, 0}, {0, 1, 20}, {20, 1, 20}, {20, 1, 0});
  quad(room, {9, 0, 0}, {9, 0, 14}, {9, 6, 14}, {9, 6, 0});
  quad(room, {11, 0, 0}, {11, 6, 0}, {11, 6, 14}, {11, 0, 14});
  quad(room, {9, 0, 14}, {11, 0, 14}, {11, 6, 14}, {9, 6, 14});
  tools::dungeonGround g;
  // 10 tiles of spacing 2 on each side cover the same 20 × 20 as the floor quad; the three vectors
  // below hold one entry for each of the 100 tiles.
  g.width = 10;
  g.depth = 10;
  g.spacing = 2;
  g.scale = 0.1f;
  g.tiles.assign(100, 1);
  g.floors.assign(100, 10);
  g.ceilings.assign(100, 0);
  g.heights = {0, 60};
  tools::roomRecord r;
  r.bounds = {0, 0, 10, 10};
  r.position = {10, 1, 10};
  // The room library names 60000 + interior, and the tilemap in the next record is stored under
  // that same number.
  records.push_back({resourcePlayfield, interior, 1, tools::roomLibraryRecord(interior, 60000 + interior, {r})});
  records.push_back({resourceTilemap, 60000 + interior, 1, tools::dungeonTilemapRecord(g)});
  records.push_back({resourceSurface, interior * 65536, 4, surfaceOf(room)});
  records.push_back({resourceCollisionModel, model, 1, tools::modelRecord(9, 9)});
  const tools::resourceFiles files = tools::resourceDatabase(records);
  auto db = readGameDatabase(embeddedFS::fromFiles(
      {{std::string(gameDatabaseIndexPath), files.index}, {std::string(gameDatabaseDataPath), files.data}}));
  if (!db) {
    std::fprintf(stderr, "resource database: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  // Has to read the database before it is moved into the scene geometry below.
  auto fields = outdoorPlayfields(*db);
  if (!fields) {
    std::fprintf(stderr, "outdoor playfields: %s\n", fields.error().message().c_str());
    std::exit(1);
  }
  auto geometry = std::make_shared<sceneGeometry>(std::move(*db), std::move(*fields));
  // Every sample is 50 at a scale of 0.2, which gives level ground at height 10; the heights of
  // the player and the creatures in main rely on it.
  auto heights = parseTerrain(
      tools::terrainFile({tools::squareTerrain(outdoor, 100, 4, 0.2f, [](int, int) { return std::uint8_t(50); })}));
  if (!heights) {
    std::fprintf(stderr, "terrain: %s\n", heights.error().message().c_str());
    std::exit(1);
  }
  geometry->terrain = std::make_shared<const terrainMap>(std::move(*heights));
  auto scene = geometry->staticDungeon(interior);
  if (!scene) {
    std::fprintf(stderr, "interior: %s\n", scene.error().message().c_str());
    std::exit(1);
  }
  // Built once and stored under its playfield number, before any timing starts.
  geometry->interiors.emplace(interior, std::make_shared<const missionScene>(std::move(*scene)));
  return geometry;
}

struct percentiles {
  double p50, p99, max;
};
// Sorts its own copy and takes the sample at q × size, capped at the last one. With 200 samples
// p50 is index 100 and p99 index 198; with 30 samples p99 is index 29, the same as the maximum.
// The input must not be empty, since size − 1 would wrap around.
percentiles of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  return {at(0.5), at(0.99), ms.back()};
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The calling thread's CPU time in ms: unlike the wall clock, it does not
// count the time the thread waited for a core on a loaded machine.
double threadCPUMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

// The content holds a plain pointer to the species, and the services hold plain pointers to the
// clock and the content, so these locals are declared before the zone and outlive it.
int main() {
  gameContent content;
  Monster species;
  species.MonsterData = creature;
  species.Stats[12] = model;
  content.MonstersByData[creature] = &species;
  auto stats = std::make_shared<statContent>();
  stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
  manualClock clock;
  worldServices services;
  services.clock = &clock;
  services.random = std::make_shared<randomSource>(1);
  services.statTables = stats;
  services.content = &content;
  services.geometry = world();
  auto zone = newZone(services, 0, wallTime{}, 0, wallTime{});

  // One player in the middle, 2,000 creatures within 150 m of it.
  auto player = std::make_shared<character>();
  player->id = 1;
  player->playfield = outdoor;
  player->position = {200, 10, 200};
  player->rotation = {0, 0, 0, 1};
  player->health = 100;
  zone->characters[1] = player;
  auto client =
      readyClient(1, std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{}), false);
  zone->clients[1] = client;
  constexpr int roamers = 2000;
  for (int i = 0; i < roamers; ++i) {
    auto npc = std::make_shared<character>();
    npc->id = 1'000'000 + std::uint32_t(i);
    npc->npc = true;
    npc->playfield = outdoor;
    // A grid of 50 columns and 40 rows: creature 0 stands at (90, 90), creature 1999 at column 49,
    // row 39, which is (305.6, 304.5). That keeps all of them inside the 400 × 400 field, a
    // centimetre above the ground.
    npc->position = {90 + float(i % 50) * 4.4f, 10.01f, 90 + float(i / 50) * 5.5f};
    npc->rotation = {0, 0, 0, 1};
    npc->appearance = 6 << 4;
    npc->monsterData = creature;
    npc->health = 30;
    // Home is read from the position, so the position must be set first.
    npc->motion = box<npcMotion>::of(npcMotion{.roaming = true, .home = npc->position});
    // Added only once its fields are filled in.
    addNPC(*zone, npc);
  }

  std::vector<double> stages, stageCPU;
  // 240 stages are 60 s on the manual clock; the last 200 are kept as samples.
  for (int stage = 0; stage < 240; ++stage) {
    clock.advance(250ms);
    const auto start = std::chrono::steady_clock::now();
    const double cpu = threadCPUMs();
    advanceNPCs(*zone, clock.wallNow());
    if (stage >= 40) {  // the first 8 s start the walks
      stages.push_back(elapsedMs(start));
      stageCPU.push_back(threadCPUMs() - cpu);
    }
    // A fresh output each stage, outside the timed part, keeps the queued messages from piling up
    // over the run.
    client->output = std::make_shared<clientOutput>();  // what was sent is not kept
  }
  int walking = 0;
  // The npc test comes first because the player in the same map was given no motion to look into.
  for (const auto& [id, c] : zone->characters) walking += c->npc && c->motion->moving;
  const percentiles step = of(stages), stepCPU = of(stageCPU);
  std::printf(
      "advanceNPCs, %d roaming NPCs, %zu stages (%d walking at the end): wall p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms; thread CPU p50 %.2f ms, p99 %.2f ms, max %.2f ms; budget 250 ms (wall p99 is %.1f%% "
      "of it)\n",
      roamers, stages.size(), walking, step.p50, step.p99, step.max, stepCPU.p50, stepCPU.p99, stepCPU.max,
      step.p99 / 250 * 100);

  // This actor is never added to the zone, so it gets its geometry by hand. It stands west of the
  // block, just above the floor at height 1.
  character actor;
  actor.id = 1'000'000;
  actor.npc = true;
  actor.playfield = interior;
  actor.position = {5, 1.01f, 5};
  actor.rotation = {0, 0, 0, 1};
  actor.appearance = 6 << 4;
  actor.monsterData = creature;
  actor.geometry = services.geometry;
  navigationJob job;
  // The job holds a copy, so later changes to `actor` would not reach it.
  job.actor = std::make_shared<character>(actor);
  const movementTables tables = movementTablesOf(*zone);
  // Serves as both signal arguments of the planner; nothing here ever changes it.
  const qv::signal open;
  std::vector<double> around, straight;
  std::size_t waypoints = 0;
  // The two cases alternate within each pass, so a change in the machine's load falls on both
  // alike.
  for (int i = 0; i < 30; ++i) {
    auto start = std::chrono::steady_clock::now();
    // From (5, 5) to (15, 5) the straight line crosses the block, which fills x 9 to 11 up to z
    // 14.
    waypoints = planNPCRoute(tables, job, open, open, {15, 1.01f, 5}).size();
    around.push_back(elapsedMs(start));
    start = std::chrono::steady_clock::now();
    // This goal keeps x at 5, clear of the block's near side at x 9, so nothing stands in the
    // line.
    planNPCRoute(tables, job, open, open, {5, 1.01f, 12});
    straight.push_back(elapsedMs(start));
  }
  const percentiles a = of(around), s = of(straight);
  std::printf("planNPCRoute around the block (%zu waypoints): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", waypoints,
              a.p50, a.p99, a.max);
  // With 30 samples each, the p99 ratio compares the slowest search with the slowest straight
  // answer.
  std::printf("planNPCRoute straight line: p50 %.3f ms, p99 %.3f ms, max %.3f ms (search/straight p99 ratio %.0f)\n",
              s.p50, s.p99, s.max, a.p99 / s.p99);
  return 0;
}
