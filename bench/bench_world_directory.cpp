// The world directory under load: routed look-ups (`owner`) from 8 threads
// against a world of 200 zones and 10,000 routes, and the wait of one
// look-up while a storm of 1,000 transfers a second runs. Zones sleep (the
// world has population definitions), so only the directory and the arrivals
// work.
#include "world/npc_population.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_runtime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Ids 1 to 10,000 spread evenly over 200 zones put 50 characters in each, and the playfields run
// from 1000 to 1199.
constexpr std::uint32_t zoneCount = 200;
constexpr std::uint32_t characterCount = 10'000;
constexpr std::uint32_t firstPlayfield = 1000;

// Installs a character handed over by another zone.
class arrival final : public zoneCommand {
 public:
  explicit arrival(std::shared_ptr<character> c) : player_(std::move(c)) {}
  error execute(server& zone) override {
    // An entry already stored under the same id is replaced, so the zone holds one character per
    // id.
    zone.characters[player_->id] = player_;
    return {};
  }

 private:
  std::shared_ptr<character> player_;
};

struct benchWorld {
  server world;
  std::shared_ptr<worldRuntime> rt;

  benchWorld() {
    world.populations = std::make_shared<const npcPopulationTable>();
    std::map<std::uint32_t, std::unique_ptr<server>> parts;
    for (std::uint32_t z = 0; z < zoneCount; ++z) parts[firstPlayfield + z] = newZone(world, 0, {}, 0, {});
    for (std::uint32_t id = 1; id <= characterCount; ++id) {
      auto c = std::make_shared<character>();
      c->id = id;
      // Id 1 starts in playfield 1001, id 199 in 1199, and id 200 wraps round to 1000. The storm's
      // target formula starts from this same placement.
      c->playfield = firstPlayfield + id % zoneCount;
      parts[c->playfield]->characters[id] = c;
    }
    auto made = newWorldRuntime(world, std::move(parts), {});
    if (!made) throw std::runtime_error(made.error().message());
    rt = *made;
  }
  ~benchWorld() { rt->stop(); }
};

benchWorld& sharedWorld() {
  // Built once, on the first call, and then shared by both benchmarks and their threads; the
  // language makes the others wait while one thread constructs it.
  static benchWorld w;
  return w;
}

void BM_RoutedLookups(benchmark::State& state) {
  worldRuntime& rt = *sharedWorld().rt;
  // Each thread gets its own seed, so the eight don't ask for the same ids in step.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::uniform_int_distribution<std::uint32_t> pick(1, characterCount);
  for (auto _ : state) {
    auto zone = owner(rt, pick(rng));
    if (!zone) state.SkipWithError(zone.error().message().c_str());
    benchmark::DoNotOptimize(zone);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutedLookups)->Threads(8)->UseRealTime();

// One thread looks characters up one after another for two seconds while
// another transfers a character to the next playfield every millisecond.
void BM_LookupDuringTransferStorm(benchmark::State& state) {
  worldRuntime& rt = *sharedWorld().rt;
  std::vector<double> waits;
  std::size_t transfers = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::jthread storm([&] {
      std::uint32_t next = 1;
      std::vector<std::uint32_t> shift(characterCount + 1, 0);
      auto due = std::chrono::steady_clock::now();
      while (!stop) {
        // The deadline moves on by a fixed step instead of restarting from now, so after a slow
        // transfer the next ones run without sleeping until the schedule is caught up.
        due += 1ms;
        std::this_thread::sleep_until(due);
        const std::uint32_t id = next;
        next = next % characterCount + 1;
        auto from = owner(rt, id);
        if (!from) continue;
        auto moved = std::make_shared<character>();
        moved->id = id;
        // The first move of id 199 gives (199 + 1) % 200 = 0, so it goes from playfield 1199 to
        // 1000.
        moved->playfield = firstPlayfield + (id + ++shift[id]) % zoneCount;
        worldTransfer t{*from, moved, std::make_shared<arrival>(moved), {}};
        // Taken before the send, which moves `t` away.
        const auto answer = t.reply;
        if (!rt.transfers.send(std::move(t)) && !answer.get()) ++transfers;
      }
    });
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> pick(1, characterCount);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
      const auto start = std::chrono::steady_clock::now();
      auto zone = owner(rt, pick(rng));
      // The second clock reading comes before the push, so growth of the vector is not part of the
      // wait.
      waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (!zone) state.SkipWithError(zone.error().message().c_str());
    }
    // Must be set before `storm` goes out of scope: its destructor joins the thread, whose loop
    // ends only on this flag.
    stop = true;
  }
  std::sort(waits.begin(), waits.end());
  // Needs sorted waits. With 101 of them, 0.99 picks index 99; the empty check keeps `size() - 1`
  // from wrapping.
  auto at = [&](double q) { return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * (waits.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = waits.empty() ? 0.0 : waits.back();
  state.counters["lookups"] = static_cast<double>(waits.size());
  // The divisor is the two-second window, which holds because the benchmark is registered for a
  // single iteration.
  state.counters["transfers_per_s"] = static_cast<double>(transfers) / 2.0;
}
BENCHMARK(BM_LookupDuringTransferStorm)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
