// What a mission acceptance costs, as its client asks for it, in world mode:
// BM_MissionAcceptance hands the 38-byte acceptance of a pending offer to
// handleMissionAcceptance for a new player each round: the eligibility, the
// key, the layout, the doors and encounters staged on an unregistered scene,
// one item write (the key, the mission with its world, doors, encounter NPCs
// and their rows, fsync), the mission world's scene registered and its new
// zone started by the world directory, and the two answers. Beside it, in
// the same run, BM_ItemStoreWrite: one item-store write of such a player (a
// changed credit balance through writeItemStore). Each round is timed on its
// own; p50 and p99 are reported in milliseconds. The offer before each
// acceptance and the players' rows are made outside the timing.
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "items/inventory.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_offers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "simulation/world_directory.hpp"
#include "stats/stats.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/world_runtime.hpp"

#include "bench_world.hpp"
#include "null_conn.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qv {
namespace {

constexpr std::uint32_t benchBooth = 3221226241;  // 705 at (480, 16, 380)
constexpr int benchRounds = 200;

struct missionWorld {
  benchWorld bw;
  std::unique_ptr<server> zone;
  std::shared_ptr<worldRuntime> runtime;
  std::uint32_t nextPlayer = 1;

  missionWorld() {
    static const bool loaded = [] {
      if (auto err = loadGameData(embeddedFiles().sub("gamedata"))) throw std::runtime_error(err.message());
      return true;
    }();
    (void)loaded;
    auto geometry = readSceneGeometry(embeddedFiles().sub("assets"));
    if (!geometry) throw std::runtime_error(geometry.error().message());
    worldServices services;
    services.db = bw.world.db;
    services.databaseWriter = bw.writer;
    services.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    services.geometry = *geometry;
    services.identities = newWorldIdentities(0, 0);
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    zone->combatRoll = [](std::uint32_t) { return 0u; };
    auto whole = newZone(*zone, 0, wallTime{}, 0, wallTime{});
    auto made = newWorldRuntime(*whole, {}, worldHooks{});
    if (!made) throw std::runtime_error(made.error().message());
    runtime = *made;
    zone->world = runtime;
  }
  ~missionWorld() {
    zone->world.reset();
    runtime->stop();
  }

  // A stored player at the booth with a ready later-layout client.
  std::shared_ptr<worldClient> addPlayer() {
    const std::uint32_t id = nextPlayer++;
    if (auto err = bw.world.db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, "B" + std::to_string(id)))
      throw std::runtime_error(err.message());
    if (auto err = bw.world.db->exec("INSERT INTO players (id) VALUES (?)", id)) throw std::runtime_error(err.message());
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "B" + std::to_string(id);
    c->playfield = 705;
    c->position = {480, 16, 380};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 10;
    c->health = 100;
    c->savedProfile.ID = id;
    playerInventory inventory;
    inventory.Credits = 1'000'000;
    c->inventory = box<playerInventory>::of(inventory);
    zone->characters[id] = c;
    auto client = std::make_shared<worldClient>();
    client->conn = std::make_shared<nullConn>();
    client->id = id;
    client->ready = true;
    client->loading = false;
    client->target = true;
    zone->clients[id] = client;
    return client;
  }
  static std::vector<std::uint8_t> request(std::uint32_t id, std::uint8_t kind, std::uint32_t seed) {
    std::vector<std::uint8_t> m(38);
    putU32(m, 0, kind == 4 ? missionOfferMessage : missionAcceptanceMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    m[16] = kind;
    m[17] = 6;
    putU32(m, 24, seed);
    m[28] = 1;
    putU32(m, 29, 56001);
    putU32(m, 33, benchBooth);
    return m;
  }
};

void reportPercentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_MissionAcceptance(benchmark::State& state) {
  missionWorld w;
  std::vector<double> ms;
  for (auto _ : state) {
    auto client = w.addPlayer();
    if (auto err = handleMissionOffers(*w.zone, client, missionWorld::request(client->id, 4, 0)); err ||
        !client->missionOffer) {
      state.SkipWithError("no offer");
      break;
    }
    const auto acceptance = missionWorld::request(client->id, 2, client->missionOffer->offer.seed);
    const auto start = std::chrono::steady_clock::now();
    const error err = handleMissionAcceptance(*w.zone, client, acceptance);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (err || w.zone->characters.at(client->id)->missions.empty()) {
      state.SkipWithError(err ? err.message().c_str() : "not accepted");
      break;
    }
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_MissionAcceptance)->UseManualTime()->Iterations(benchRounds)->Unit(benchmark::kMillisecond);

void BM_ItemStoreWrite(benchmark::State& state) {
  missionWorld w;
  auto client = w.addPlayer();
  character& c = *w.zone->characters.at(client->id);
  std::vector<double> ms;
  for (auto _ : state) {
    playerInventory next = *c.inventory;
    next.Credits -= 1;
    const auto start = std::chrono::steady_clock::now();
    auto store = itemStoreOf(*w.zone, c, next);
    const error err = store ? writeItemStore(*w.zone, std::move(*store)) : store.error();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    c.inventory = box<playerInventory>::of(std::move(next));
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  reportPercentiles(state, ms);
}
BENCHMARK(BM_ItemStoreWrite)->UseManualTime()->Iterations(benchRounds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
