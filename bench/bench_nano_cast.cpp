// Nano casts under load, on one zone driven directly on a manual clock (no
// zone thread, fake clients whose queues are drained after each round).
//
// N players each cast a hostile program at an NPC of their own that survives
// it. A cast is two commits through the database writer, each waited for by
// the zone: the reservation when the cast starts, the outcome batch (caster's
// nano and the NPC's new state) when the nano step completes it. The casts
// per second of a round (all N requests, then the step that completes them)
// are printed beside, in the same run, 2N one-row writes committed one after
// the other through the same writer (each waited for): the writer's ceiling.
//
//   bench_nano_cast [--casts 500] [--rounds 3]
#include "combat/handlers.hpp"
#include "combat/nano_casts.hpp"
#include "combat/nano_effects.hpp"
#include "items/inventory.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "world/character_stats.hpp"

#include "duel_arena.hpp"

#include <fmt/core.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr std::uint32_t program = 310001;  // a direct hit of 30-50

struct options {
  int casts = 500;
  int rounds = 3;
};

options parse(int argc, char** argv) {
  options o;
  readCountFlags(argc, argv, {{"--casts", &o.casts}, {"--rounds", &o.rounds}});
  return o;
}

struct castingZone : duelArena {
  castingZone(benchWorld& w, int n) : duelArena(w) {
    const duelistRows rows{.namePrefix = "Caster", .extraColumn = "nano", .extraValue = 1'000'000, .playersRow = false};
    seatDuelists(*this, w, n, rows, [](character& p) {
      p.inventory->LearnedNanos = {program};
      p.nano = 1'000'000;
      p.savedVitals.Nano = p.nano;
    });
  }
  // One round: every player casts, then the nano step after the cast delay
  // completes them all. Answers (casts completed, milliseconds spent).
  std::pair<std::size_t, double> round() {
    double ms = 0;
    clk.advance(std::chrono::seconds(3));  // past the nano recharge of the last round
    std::vector<std::uint8_t> m(36);
    for (auto& [id, client] : zone->clients) {
      const std::uint32_t words[] = {characterActionMessage, characterIdentity,  id,    0,      19,
                                     characterIdentity,      firstBenchNPC + id, 53019, program};
      for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
      const auto start = steady::now();
      if (error err = handleNanoCast(*zone, client, m)) throw std::runtime_error(err.message());
      ms += std::chrono::duration<double, std::milli>(steady::now() - start).count();
    }
    drain();
    std::size_t started = 0;
    for (auto& [id, client] : zone->clients) started += client->nanoCast ? 1 : 0;
    clk.advance(std::chrono::seconds(5));  // past every cast delay
    const auto start = steady::now();
    advanceNanos(*zone, clk.wallNow());
    ms += std::chrono::duration<double, std::milli>(steady::now() - start).count();
    drain();
    std::size_t left = 0;
    for (auto& [id, client] : zone->clients) left += client->nanoCast || zone->characters.at(id)->nanoReserved != 0;
    return {started - left, ms};
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  benchWorld w;
  castingZone z(w, o.casts);
  double castRate = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const auto [done, ms] = z.round();
    castRate = double(done) / (ms / 1000);
    fmt::print("round {}: {} casts completed in {:.1f} ms of handler and nano step: {:.0f} casts/s per zone\n", r + 1,
               done, ms, castRate);
  }
  {
    // The bare ceiling: two one-row writes per cast, each waited for.
    const int rows = 2 * o.casts;
    const auto rate = oneRowCommitRate(w.writer, rows);
    if (!rate) {
      fmt::print(stderr, "write: {}\n", rate.error().message());
      return 1;
    }
    const double pairRate = *rate / 2;
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s = {:.0f} pairs/s; casts/s to pairs/s: {:.2f}\n",
               *rate, pairRate, castRate / pairRate);
  }
  return 0;
}
