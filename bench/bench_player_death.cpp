// Player deaths through the database writer, each waited for as the zone
// waits for it.
//
// N stored players each hold two running nanos and three carried items. A
// death is one write of its three checked statements: health 0 with the
// nano and experience left, the active nano rows removed (their count
// checked), and the reclaim times of the two items lost. The deaths per
// second of a round are printed beside, in the same run, N one-row writes
// committed one after the other through the same writer: the writer's
// one-row rate, the ceiling. Between rounds the nanos are stored again and
// the reclaim times cleared (not timed).
//
//   bench_player_death [--deaths 1000] [--rounds 3]
#include "database/player_death.hpp"
#include "database/sql.hpp"

#include "bench_world.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr int nanosEach = 2;
constexpr int itemsEach = 3;
constexpr int lostEach = 2;

struct options {
  int deaths = 1000;
  int rounds = 3;
};

options parse(int argc, char** argv) {
  options o;
  readCountFlags(argc, argv, {{"--deaths", &o.deaths}, {"--rounds", &o.rounds}});
  return o;
}

void must(error err) {
  if (err) throw std::runtime_error(err.message());
}

std::uint32_t itemOf(int player, int k) { return static_cast<std::uint32_t>(player * itemsEach + k); }

transaction begin(database& db) {
  auto tx = db.begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  return std::move(*tx);
}

void seed(database& db, int n) {
  transaction tx = begin(db);
  for (int p = 1; p <= n; ++p) {
    must(tx.exec("INSERT INTO characters (id, name, level, experience) VALUES (?, ?, 20, 5000)", p,
                 fmt::format("Mortal{}", p)));
    must(tx.exec("INSERT INTO players (id) VALUES (?)", p));
    for (int k = 0; k < itemsEach; ++k) {
      must(tx.exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, 51022, 300020, 1, 1, 0)",
                   itemOf(p, k)));
      must(tx.exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, ?)", itemOf(p, k), p, 64 + k));
    }
  }
  must(tx.commit());
}

// The state before a death: running nanos stored, nothing waiting for reclaim.
void revive(database& db, int n) {
  transaction tx = begin(db);
  must(tx.exec("UPDATE item_locations SET reclaim_at=NULL"));
  for (int p = 1; p <= n; ++p)
    for (int k = 0; k < nanosEach; ++k)
      must(
          tx.exec("INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, "
                  "next_tick_ns) VALUES (?, ?, ?, 60000000000, 0, 0)",
                  p, 310001 + k, p));
  must(tx.commit());
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  benchWorld w;
  try {
    seed(*w.world.db, o.deaths);
  } catch (const std::exception& e) {
    fmt::print(stderr, "seed: {}\n", e.what());
    return 1;
  }
  double deathRate = 0;
  for (int r = 0; r < o.rounds; ++r) {
    try {
      revive(*w.world.db, o.deaths);
    } catch (const std::exception& e) {
      fmt::print(stderr, "revive: {}\n", e.what());
      return 1;
    }
    const std::string at = fmt::format("2026-01-02T03:04:{:02}Z", r % 60);
    const auto start = steady::now();
    for (int p = 1; p <= o.deaths; ++p) {
      auto death = std::make_shared<playerDeathWrite>();
      death->player = static_cast<std::uint32_t>(p);
      death->nano = 3;
      death->experience = 4500;
      death->effectCount = nanosEach;
      for (int k = 0; k < lostEach; ++k) death->reclaim[itemOf(p, k)] = at;
      if (error err = w.writer.commit(death)) {
        fmt::print(stderr, "death: {}\n", err.message());
        return 1;
      }
    }
    const double s = std::chrono::duration<double>(steady::now() - start).count();
    deathRate = o.deaths / s;
    fmt::print("round {}: {} deaths (3 statements, {} reclaim times each) in {:.1f} ms: {:.0f} deaths/s\n", r + 1,
               o.deaths, lostEach, s * 1000, deathRate);
  }
  {
    const auto rate = oneRowCommitRate(w.writer, o.deaths);
    if (!rate) {
      fmt::print(stderr, "write: {}\n", rate.error().message());
      return 1;
    }
    const double rowRate = *rate;
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s; deaths/s to rows/s: {:.2f}\n", rowRate,
               deathRate / rowRate);
  }
  return 0;
}
