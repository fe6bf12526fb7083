// Weapon specials under load, on one zone driven directly on a manual clock
// (no zone thread, fake clients whose queues are drained after each round).
//
// N players each strike an NPC of their own that survives it with dimach. A
// special is one commit through the database writer, waited for by the zone:
// the skill lock and the outcome (the NPC's new state) in one batch. The
// specials per second of a round (all N requests) are printed beside, in the
// same run, N one-row writes committed one after the other through the same
// writer (each waited for): the writer's ceiling. Between rounds the clock
// passes the 30-minute lock.
//
//   bench_specials [--specials 500] [--rounds 3]
#include "combat/handlers.hpp"
#include "items/inventory.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"

#include "duel_arena.hpp"

#include <fmt/core.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr std::uint32_t specialMessage = 0x51492120;
constexpr std::uint32_t dimach = 144;

struct options {
  int specials = 500;
  int rounds = 3;
};

options parse(int argc, char** argv) {
  options o;
  readCountFlags(argc, argv, {{"--specials", &o.specials}, {"--rounds", &o.rounds}});
  return o;
}

struct strikingZone : duelArena {
  strikingZone(benchWorld& w, int n) : duelArena(w) {
    duelistRows rows;
    rows.namePrefix = "Fist";
    seatDuelists(*this, w, n, rows);
  }
  // One round: every player strikes once. Answers (specials stored, milliseconds spent).
  std::pair<std::size_t, double> round() {
    double ms = 0;
    clk.advance(std::chrono::hours(3));  // past the lock of the last round
    const wallTime now = clk.wallNow();
    std::vector<std::uint8_t> m(28);
    for (auto& [id, client] : zone->clients) {
      const std::uint32_t words[] = {specialMessage,    characterIdentity,  id,    0,
                                     characterIdentity, firstBenchNPC + id, dimach};
      for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
      const auto start = steady::now();
      if (error err = handleWeaponSpecial(*zone, client, m)) throw std::runtime_error(err.message());
      ms += std::chrono::duration<double, std::milli>(steady::now() - start).count();
    }
    drain();
    std::size_t done = 0;
    for (auto& [id, client] : zone->clients) {
      const auto& locks = zone->characters.at(id)->skillLocks;
      auto lock = locks.find(dimach);
      done += lock != locks.end() && now < lock->second ? 1 : 0;
    }
    return {done, ms};
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  benchWorld w;
  strikingZone z(w, o.specials);
  double specialRate = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const auto [done, ms] = z.round();
    specialRate = double(done) / (ms / 1000);
    fmt::print("round {}: {} specials stored in {:.1f} ms of handler: {:.0f} specials/s per zone\n", r + 1, done, ms,
               specialRate);
  }
  {
    // The bare ceiling: one one-row write per special, each waited for.
    const auto rate = oneRowCommitRate(w.writer, o.specials);
    if (!rate) {
      fmt::print(stderr, "write: {}\n", rate.error().message());
      return 1;
    }
    const double rowRate = *rate;
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s; specials/s to rows/s: {:.2f}\n", rowRate,
               specialRate / rowRate);
  }
  return 0;
}
