// The world scene of a join: a later-layout player joining playfield 950
// when 5,000 world resources stand there, beside the same join into a zone
// with none, in the same run. One zone each, driven directly on a manual
// clock (no zone thread, a connection that takes every write, its queue
// drained after each join); the join is timed from the call to its return.
//
// The first join into the resource zone makes the 5,000 pick-ups (one item
// write through the database writer) and is reported on its own. Then the
// same player joins and leaves each zone in turn. Last, the scene a short
// pose sends again (`worldScenePackets`) is timed on its own in both zones.
//
//   bench_world_scene [--resources 5000] [--joins 200]
#include "assets/embedded_fs.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "session/world_items.hpp"
#include "session/world_session.hpp"
#include "stats/stats.hpp"
#include "task/clock.hpp"
#include "world/character_stats.hpp"

#include "bench_world.hpp"
#include "null_conn.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr std::uint32_t scenePlayfield = 950;
constexpr std::uint32_t dewcap = 300092;  // a pickable resource of the shipped content
constexpr std::uint32_t joiner = 1;

struct options {
  int resources = 5000;
  int joins = 200;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--resources")) o.resources = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--joins")) o.joins = std::atoi(argv[i + 1]);
  }
  return o;
}

struct sceneZone {
  benchWorld w;
  manualClock clk;
  std::unique_ptr<server> zone;
  std::shared_ptr<worldClient> client;

  explicit sceneZone(int resources) {
    worldServices services;
    services.db = w.world.db;
    services.databaseWriter = w.writer;
    services.clock = &clk;
    services.random = std::make_shared<randomSource>(7);
    services.statTables = std::make_shared<const statContent>(statContentOf(gameData()));
    services.identities = newWorldIdentities(0, 0);
    auto nodes = std::make_shared<std::map<std::uint32_t, worldResource>>();
    for (int i = 0; i < resources; ++i) {
      const float x = 100 + float(i % 100) * 4, z = 100 + float(i / 100) * 4;
      (*nodes)[2'000'000 + static_cast<std::uint32_t>(i)] = worldResource{scenePlayfield, {x, 10, z}, dewcap, 1};
    }
    services.worldResources = nodes;
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});

    auto p = std::make_shared<character>();
    p->id = joiner;
    p->name = "Forager";
    p->playfield = scenePlayfield;
    p->position = {90, 10, 90};
    p->rotation = {0, 0, 0, 1};
    p->appearance = 1 << 4;
    p->level = 1;
    p->profession = 1;
    p->health = 100;
    p->inventory = box<playerInventory>::of();
    p->savedProfile.ID = joiner;
    zone->characters[joiner] = p;
    if (error err = w.world.db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", joiner, p->name,
                                     scenePlayfield))
      throw std::runtime_error(err.message());
    if (error err = w.world.db->exec("INSERT INTO players (id) VALUES (?)", joiner))
      throw std::runtime_error(err.message());
  }

  // One join of a fresh later-layout connection; answers the milliseconds
  // the join took and leaves the client's queue drained.
  double join() {
    client = std::make_shared<worldClient>();
    client->conn = std::make_shared<nullConn>();
    client->remoteAddress = "127.0.0.1:1";
    client->target = true;
    client->output->attachWriter();
    const auto start = steady::now();
    if (error err = joinWorldClient(*zone, client, joiner)) throw std::runtime_error(err.message());
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    drain();
    return ms;
  }
  void leave() {
    leaveWorldClient(*zone, client);
    drain();
  }
  std::size_t drain() {
    std::size_t bytes = 0;
    std::vector<std::uint8_t> batch;
    while (client->output->takeBatch(batch) == clientOutput::next::batch) bytes += batch.size();
    return bytes;
  }
  // The scene a short pose sends again, built on its own.
  std::pair<double, std::size_t> scene() {
    const auto start = steady::now();
    auto packets = worldScenePackets(*zone, *zone->characters.at(joiner));
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    if (!packets) throw std::runtime_error(packets.error().message());
    return {ms, packets->size()};
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    fmt::print(stderr, "game content: {}\n", err.message());
    return 1;
  }
  sceneZone full(o.resources), bare(0);

  const double first = full.join();
  full.leave();
  fmt::print("first join with {} resources (their pick-ups made, one item write): {:.1f} ms; {} world items\n",
             o.resources, first, full.zone->worldItems.size());
  (void)bare.join();
  bare.leave();

  std::vector<double> withResources, without;
  for (int i = 0; i < o.joins; ++i) {
    withResources.push_back(full.join());
    full.leave();
    without.push_back(bare.join());
    bare.leave();
  }
  const double p50 = percentile(withResources, 0.5), p50bare = percentile(without, 0.5);
  fmt::print("join with {} resources: p50 {:.3f} ms, p99 {:.3f} ms\n", o.resources, p50,
             percentile(withResources, 0.99));
  fmt::print("join with none:         p50 {:.3f} ms, p99 {:.3f} ms\n", p50bare, percentile(without, 0.99));
  fmt::print("ratio of the p50s: {:.1f}\n", p50 / p50bare);

  std::vector<double> poseScene, poseBare;
  std::size_t shown = 0;
  for (int i = 0; i < o.joins; ++i) {
    const auto [ms, n] = full.scene();
    poseScene.push_back(ms);
    shown = n;
    poseBare.push_back(bare.scene().first);
  }
  fmt::print("short pose's scene with {} resources ({} messages): p50 {:.3f} ms; with none: p50 {:.4f} ms\n",
             o.resources, shown, percentile(poseScene, 0.5), percentile(poseBare, 0.5));
  return 0;
}
