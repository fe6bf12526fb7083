// Resource-kit uses under load, on one zone driven directly on a manual clock
// (no zone thread, fake clients whose queues are drained after each round).
//
// N players each carry a stack of the shipped First Aid kit (116629) and use
// one on themselves with the 48-byte use message: the message checks, the
// kit recognised from its record, the target and range checks, then one
// item write holding the stack's new count, the player's new vitals and the
// skill lock, waited for by the zone, and the answers. The uses per second of
// a round (all N requests; the clock then passes the lock) are printed
// beside, in the same run, N one-row writes committed one after the other
// through the same writer (each waited for): the writer's ceiling.
//
//   bench_resource_kit [--players 500] [--rounds 3]
#include "database/identities.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "items/inventory.hpp"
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
constexpr std::uint32_t firstAidKit = 116629;

struct options {
  int players = 500;
  int rounds = 3;
};

options parse(int argc, char** argv) {
  options o;
  readCountFlags(argc, argv, {{"--players", &o.players}, {"--rounds", &o.rounds}});
  return o;
}

struct kitZone : duelArena {
  std::uint32_t sequence = 0;

  kitZone(benchWorld& w, int n) : duelArena(w, true) {
    zone->identities = newWorldIdentities(0, 1'000'000);
    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      character& p = addPlayer(id, {10 + float(i % 100) * 30, 10, 10 + float(i / 100) * 30});
      p.name = fmt::format("Medic{}", id);
      p.level = 10;
      p.profession = 1;
      p.savedProfile.ID = id;
      playerInventory inv;
      inv.LastID = id;
      inv.Items = {ownedItem{
          .ID = id, .Type = 51005, .Template = firstAidKit, .Quality = 1, .Slot = 64, .Count = 60000, .Ammo = 0}};
      if (error err = saveInventory(*zone, p, inv)) throw std::runtime_error(err.message());
      addClient(id).selectedTarget = {characterIdentity, id};
    }
  }
  // One round: every player uses one kit on itself. Answers (uses made,
  // milliseconds spent in the handler).
  std::pair<std::size_t, double> round() {
    clk.advance(std::chrono::minutes(2));  // past the lock of the last round
    std::size_t before = 0, after = 0;
    for (auto& [id, c] : zone->characters) {
      c->health = 1;
      before += c->inventory->Items[0].Count;
    }
    double ms = 0;
    std::vector<std::uint8_t> m(48);
    ++sequence;
    for (auto& [id, client] : zone->clients) {
      const std::uint32_t words[] = {useMessage, characterIdentity, id, 0,   0, sequence, 3,
                                     1,          characterIdentity, id, 104, 64};
      for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
      const auto start = steady::now();
      if (error err = handleOwnedItemUse(*zone, client, m)) throw std::runtime_error(err.message());
      ms += std::chrono::duration<double, std::milli>(steady::now() - start).count();
    }
    drain();
    for (auto& [id, c] : zone->characters) after += c->inventory->Items[0].Count;
    return {before - after, ms};
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  benchWorld w;
  kitZone z(w, o.players);
  double useRate = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const auto [done, ms] = z.round();
    useRate = double(done) / (ms / 1000);
    fmt::print("round {}: {} kit uses in {:.1f} ms of the use handler: {:.0f} uses/s per zone\n", r + 1, done, ms,
               useRate);
  }
  {
    // The bare ceiling: one one-row write per use, each waited for.
    const auto rate = oneRowCommitRate(w.writer, o.players);
    if (!rate) {
      fmt::print(stderr, "write: {}\n", rate.error().message());
      return 1;
    }
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s; kit uses/s to rows/s: {:.4f}\n", *rate,
               useRate / *rate);
  }
  return 0;
}
