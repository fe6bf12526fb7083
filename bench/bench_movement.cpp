// The 60 Hz movement step: advanceMovement for every moving character of a
// zone, once per tick of 16,666,666 ns. The characters walk or run forward,
// half of them turning, on a playfield without a collision world.
#include "movement/integration.hpp"

#include "gamedata/load.hpp"
#include "stats/stats.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

using namespace qv;

constexpr std::chrono::nanoseconds tick{16'666'666};

void BM_AdvanceMovement(benchmark::State& state) {
  gameContent content;
  content.Playfields[1].Outdoor = true;
  statContent stats;
  stats.breedBase[1] = {6, 6, 6, 6, 6, 6};
  const movementTables tables{content, stats};
  const wallTime start = wallTime(std::chrono::seconds(1'800'000'000));

  std::vector<character> characters(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < characters.size(); ++i) {
    character& c = characters[i];
    c.id = static_cast<std::uint32_t>(i + 1);
    c.playfield = 1;
    c.appearance = (1 << 4) | (2 << 7);
    c.health = 1000;
    c.running = i % 2 == 0;
    c.position = {float(i % 100) * 10, 20, float(i / 100) * 10};
    c.rotation = {0, 0, 0, 1};
    prepare(tables, movementOf(c), c, start);
    action(tables, c, 1);
    if (i % 2 == 1) action(tables, c, 9);
  }
  wallTime now = start;
  for (auto _ : state) {
    now += tick;
    for (character& c : characters) benchmark::DoNotOptimize(advanceMovement(tables, c, now));
  }
  // The share of one core that a zone with these characters spends moving them.
  state.counters["core_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * std::chrono::duration<double>(tick).count(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AdvanceMovement)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
