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
#include "simulation/world_directory.hpp"
#include "stats/stats.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/world_runtime.hpp"

#include "bench_world.hpp"
#include "mission_bench.hpp"
#include "null_conn.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qv {
namespace {

constexpr int benchRounds = 200;

struct missionWorld {
  benchWorld bw;
  std::unique_ptr<server> zone;
  std::shared_ptr<worldRuntime> runtime;
  std::uint32_t nextPlayer = 1;

  missionWorld() : zone(missionBenchZone(bw)) {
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
    return addMissionBenchPlayer(*zone, bw, id, "B" + std::to_string(id), benchMissionBoothAt, 705, 1'000'000);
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
    if (auto err = handleMissionOffers(*w.zone, client, missionBoothRequest(client->id, 4, 0));
        err || !client->missionOffer) {
      state.SkipWithError("no offer");
      break;
    }
    const auto acceptance = missionBoothRequest(client->id, 2, client->missionOffer->offer.seed);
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
