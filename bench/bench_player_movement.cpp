// The zone's 60 Hz player movement step under a crowd.
//
// Each playfield is a zone of its own, driven directly (no sockets, no zone
// thread) on a manual clock: its clients are fake (the output queue drained
// by the benchmark after each tick, as a writer would), everybody sees
// everybody on its playfield, and a share of the players sends a walking
// movement message (action 1, a new heading) every 200 ms, spread over the
// ticks. Per zone and tick it times `advancePlayerMovement` and, apart, the
// movement messages handled before the tick. The zone runtime logs a step
// of 100 ms or more; those are counted as its slow-step log lines.
//
// Beside the wall-clock time of each step, its thread CPU time is taken: on a
// machine shared past its cores the wall clock also counts the time the
// bench thread waited for a core.
//
// The same run is made twice in one process: first without a collision
// world, then with the shipped scene geometry of playfield 505 (terrain, a
// cliff, a hill, water and surface cells), where every step and message is
// resolved against the ground, the surfaces and the water.
//
// With --pets N a third run follows the first, without a collision world:
// the first N players each have a pet following them, 3 m away at the start,
// that every client sees; the step then also moves the pets.
//
//   bench_player_movement [--clients 1000] [--playfields 1] [--moving 0.2] [--seconds 60] [--pets 0]
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"
#include "movement/movement.hpp"
#include "null_conn.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "movement/player_movement.hpp"
#include "movement/movement_handlers.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/pets.hpp"
#include "session/interest.hpp"
#include "world/npc_restore.hpp"
#include "world/character_record.hpp"
#include "world/state.hpp"

#include "../tests/support/ready_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr auto tick = std::chrono::nanoseconds(16'666'666);
constexpr int ticksPerMessage = 12;  // 200 ms
constexpr double budgetMs = 16.6667;
constexpr double slowStepMs = 100;

// A connection that is never written directly: the queues have a "writer".
struct options {
  int clients = 1000;
  int playfields = 1;
  double moving = 0.2;
  int seconds = 60;
  int pets = 0;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* v = argv[i + 1];
    if (key == "--clients") o.clients = std::atoi(v);
    else if (key == "--playfields") o.playfields = std::atoi(v);
    else if (key == "--moving") o.moving = std::atof(v);
    else if (key == "--seconds") o.seconds = std::atoi(v);
    else if (key == "--pets") o.pets = std::atoi(v);
  }
  return o;
}

std::vector<std::uint8_t> walkMessage(const character& c, float yaw) {
  std::vector<std::uint8_t> m(56);
  putU32(m, 0, 0x54111123);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, c.id);
  putU32(m, 12, 1);
  putU32(m, 16, 1);
  const std::array<float, 7> f{c.position[0], c.position[1], c.position[2], 0, std::sin(yaw / 2), 0, std::cos(yaw / 2)};
  for (std::size_t i = 0; i < f.size(); ++i) putU32(m, 20 + 4 * i, std::bit_cast<std::uint32_t>(f[i]));
  return m;
}

// The CPU time this thread has used, in milliseconds.
double threadCPUMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct zoneUnderLoad {
  std::unique_ptr<server> zone;
  std::vector<std::uint32_t> movers;
  std::vector<double> stepMs;
  std::vector<double> stepCPUMs;
  double handlerMs = 0;
  std::size_t bytesOut = 0;
};

// The collision world's playfield and the size of the square the players
// stand in.
constexpr std::uint32_t collisionPlayfield = 505;
constexpr float collisionSpan = 400;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

struct runFigures {
  double p50 = 0, p99 = 0, max = 0;
  double cpuP50 = 0, cpuP99 = 0, cpuMax = 0;
  int over = 0, slow = 0;
  double stepsPerSecond = 0, handlerPerSecond = 0, messagesPerSecond = 0, bytesPerSecond = 0;
};

// One run: every zone on playfields 505, 506, … (505 alone has collision
// geometry, and only when `geometry` is given).
runFigures run(const options& o, const gameContent& content, std::shared_ptr<sceneGeometry> geometry, int pets = 0) {
  manualClock clk;
  auto stats = std::make_shared<statContent>();
  stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
  worldServices services;
  services.clock = &clk;
  services.statTables = stats;
  services.content = &content;
  services.geometry = geometry;

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> place(1, collisionSpan - 1);
  std::uniform_real_distribution<float> heading(0, 6.2831853f);
  auto conn = std::make_shared<nullConn>();
  std::vector<zoneUnderLoad> zones(static_cast<std::size_t>(o.playfields));
  for (int p = 0; p < o.playfields; ++p) zones[p].zone = newZone(services, 0, wallTime{}, 0, wallTime{});
  for (int i = 0; i < o.clients; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    zoneUnderLoad& z = zones[static_cast<std::size_t>(i % o.playfields)];
    auto c = std::make_shared<character>();
    c->id = id;
    c->playfield = static_cast<std::uint32_t>(collisionPlayfield + i % o.playfields);
    c->position = {place(rng), 10, place(rng)};
    c->rotation = {0, 0, 0, 1};
    c->appearance = (1 << 4) | (2 << 7);
    c->health = 500;
    c->stats.Speed.RunSpeed = 200;
    c->savedProfile = profile(*stats, *c);
    c->geometry = geometry;
    z.zone->characters[id] = c;
    auto client = readyClient(id, conn, false);
    client->output->attachWriter();
    z.zone->clients[id] = client;
    attachViewer(z.zone->viewers, *client);  // as the join does
    if (double(z.movers.size()) < o.moving * double(o.clients / o.playfields)) z.movers.push_back(id);
  }
  for (auto& z : zones) {
    for (auto& [id, client] : z.zone->clients) {
      for (auto& [other, unused] : z.zone->clients) client->players.insert(other);
    }
  }
  // Pets following the first players, each standing 3 m east of its owner.
  for (int i = 0; i < std::min(pets, o.clients); ++i) {
    const auto owner = static_cast<std::uint32_t>(i + 1);
    server& zone = *zones[static_cast<std::size_t>(i % o.playfields)].zone;
    const character& who = *zone.characters.at(owner);
    auto pet = std::make_shared<character>();
    pet->id = 1'000'000 + owner;
    pet->npc = true;
    pet->playfield = who.playfield;
    pet->position = {who.position[0] + 3, who.position[1], who.position[2]};
    pet->rotation = {0, 0, 0, 1};
    pet->appearance = 229;
    pet->level = 1;
    pet->health = 17;
    pet->pet = box<ownedPet>::of(ownedPet{.owner = owner, .program = 43324, .expiresAt = {}, .paused = false});
    pet->combatProfile = petCombatProfile(43324, 1);
    pet->motion = box<npcMotion>::of(npcMotion{.roaming = false, .home = pet->position});
    pet->followTarget = owner;
    pet->running = true;
    zone.characters[owner]->pets.insert(pet->id);
    zone.characters[pet->id] = pet;
    indexNPC(zone, pet);
    zone.petExpiry.push_back(pet);
  }
  // Each client sees the pets its NPC interest shows it (those within the
  // show range), as after its join.
  if (pets > 0) {
    for (auto& z : zones)
      for (auto& [id, client] : z.zone->clients) (void)updateNPCInterest(*z.zone, *client, clk.wallNow());
  }

  const int ticks = o.seconds * 60;
  std::vector<std::uint8_t> batch;
  for (int t = 0; t < ticks; ++t) {
    clk.advance(tick);
    const wallTime now = clk.wallNow();
    for (auto& z : zones) {
      // The movers whose 200 ms period falls on this tick.
      const auto start = steady::now();
      for (std::size_t k = static_cast<std::size_t>(t % ticksPerMessage); k < z.movers.size(); k += ticksPerMessage) {
        const auto& c = *z.zone->characters.at(z.movers[k]);
        if (auto err = handleMovement(*z.zone, z.zone->clients.at(c.id), walkMessage(c, heading(rng)))) {
          fmt::print(stderr, "movement: {}\n", err.message());
          std::exit(1);
        }
      }
      const auto stepStart = steady::now();
      const double cpuStart = threadCPUMs();
      advancePlayerMovement(*z.zone, now);
      z.stepCPUMs.push_back(threadCPUMs() - cpuStart);
      const auto end = steady::now();
      z.handlerMs += std::chrono::duration<double, std::milli>(stepStart - start).count();
      z.stepMs.push_back(std::chrono::duration<double, std::milli>(end - stepStart).count());
      for (auto& [id, client] : z.zone->clients) {
        if (client->output->takeBatch(batch) == clientOutput::next::batch) z.bytesOut += batch.size();
      }
    }
  }

  std::vector<double> all, cpu;
  double handler = 0, stepTotal = 0;
  std::size_t bytes = 0;
  runFigures f;
  for (auto& z : zones) {
    cpu.insert(cpu.end(), z.stepCPUMs.begin(), z.stepCPUMs.end());
    for (double ms : z.stepMs) {
      all.push_back(ms);
      stepTotal += ms;
      f.over += ms >= budgetMs;
      f.slow += ms >= slowStepMs;
    }
    handler += z.handlerMs;
    bytes += z.bytesOut;
    f.messagesPerSecond += double(z.movers.size()) * 60.0 / ticksPerMessage;
  }
  const double seconds = double(o.seconds);
  f.p50 = percentile(all, 0.5);
  f.p99 = percentile(all, 0.99);
  f.max = percentile(all, 1.0);
  f.cpuP50 = percentile(cpu, 0.5);
  f.cpuP99 = percentile(cpu, 0.99);
  f.cpuMax = percentile(cpu, 1.0);
  f.stepsPerSecond = stepTotal / seconds;
  f.handlerPerSecond = handler / seconds;
  f.bytesPerSecond = double(bytes) / seconds;
  return f;
}

void report(const char* name, const runFigures& f) {
  fmt::print("{}:\n", name);
  fmt::print("  60 Hz step per zone: p50 {:.4f} ms, p99 {:.4f} ms, max {:.4f} ms (budget {:.1f} ms)\n", f.p50, f.p99,
             f.max, budgetMs);
  fmt::print("  thread CPU of the step: p50 {:.4f} ms, p99 {:.4f} ms, max {:.4f} ms\n", f.cpuP50, f.cpuP99, f.cpuMax);
  fmt::print("  steps over the budget: {}; slow-step log lines (>= 100 ms): {}\n", f.over, f.slow);
  fmt::print("  CPU per second of game time: steps {:.1f} ms, movement messages {:.1f} ms ({:.0f} messages/s)\n",
             f.stepsPerSecond, f.handlerPerSecond, f.messagesPerSecond);
  fmt::print("  bytes queued for the clients: {:.1f} MB/s\n", f.bytesPerSecond / 1e6);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  gameContent content;
  for (int p = 0; p < o.playfields; ++p) content.Playfields[collisionPlayfield + p].Outdoor = true;
  // The body models of the default characters (breed 1, sex 2).
  PlayerBody body;
  body.Breed = 1;
  body.Sex = 2;
  body.Meshes = {5001, 5002, 5003};
  content.PlayerAppearances.Bodies.push_back(body);

  const embeddedFS assets = embeddedFiles().sub("assets");
  auto terrain = readTerrain(assets);
  auto geometry = readSceneGeometry(assets);
  if (!terrain || !geometry) {
    fmt::print(stderr, "scene geometry: {}\n", (!terrain ? terrain.error() : geometry.error()).message());
    return 1;
  }
  (*geometry)->terrain = std::make_shared<const terrainMap>(std::move(*terrain));
  if (!(*geometry)->physical(collisionPlayfield)) {
    fmt::print(stderr, "playfield {} has no collision world\n", collisionPlayfield);
    return 1;
  }

  fmt::print("{} clients, {} playfield zone(s), {:.0f} % moving, {} s of ticks ({} per zone)\n", o.clients,
             o.playfields, o.moving * 100, o.seconds, o.seconds * 60);
  fmt::print(stderr, "-- collision off\n");
  const runFigures off = run(o, content, nullptr);
  report("collision off", off);
  if (o.pets > 0) {
    fmt::print(stderr, "-- collision off, {} pets\n", o.pets);
    const runFigures pets = run(o, content, nullptr, o.pets);
    report(fmt::format("collision off, {} following pets", o.pets).c_str(), pets);
    fmt::print("pets / no pets: p50 {:.2f}, p99 {:.2f}, step CPU p50 {:.2f}, p99 {:.2f}, CPU of steps {:.2f}\n",
               pets.p50 / off.p50, pets.p99 / off.p99, pets.cpuP50 / off.cpuP50, pets.cpuP99 / off.cpuP99,
               pets.stepsPerSecond / off.stepsPerSecond);
  }
  fmt::print(stderr, "-- collision on\n");
  const runFigures on = run(o, content, *geometry);
  report("collision on (playfield 505)", on);
  fmt::print(
      "on / off: p50 {:.2f}, p99 {:.2f}, step CPU p50 {:.2f}, p99 {:.2f}, CPU of steps {:.2f}, CPU of messages "
      "{:.2f}\n",
      on.p50 / off.p50, on.p99 / off.p99, on.cpuP50 / off.cpuP50, on.cpuP99 / off.cpuP99,
      on.stepsPerSecond / off.stepsPerSecond, on.handlerPerSecond / off.handlerPerSecond);
  (void)close(*geometry);
  return 0;
}
