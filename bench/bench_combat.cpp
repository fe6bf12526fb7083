// The fight under load, on one zone driven directly on a manual clock (no
// zone thread, fake clients whose queues are drained after each step).
//
// 1. The combat step with N fights: N players each attack an NPC of their
//    own, which strikes back, so 2N fighters swing; neither side can die, so
//    no swing writes. Each 250 ms step runs `advanceCombat`; its p50, p99
//    and maximum are printed beside the 250 ms step budget.
// 2. Lethal hits: K players each kill a one-health NPC with their first
//    swing, all due in the same step; each kill is one batch committed
//    through the database writer while the zone waits. The kills per second
//    of that step are printed beside, in the same run, K one-row writes
//    committed one after the other through the same writer (each waited
//    for, as the zone waits): the writer's one-row rate, the ceiling.
//
// 3. Regeneration: R wounded players sit, ready, each alone in view; each
//    250 ms step runs `advanceRegeneration` (the heals and their health and
//    nano messages); its p50, p99 and maximum are printed beside the same
//    step over an empty zone and the 250 ms budget. The zone writes through
//    a real database writer: the write-ahead log must not grow (no vitals
//    are saved by regeneration).
//
//   bench_combat [--fights 1000] [--seconds 60] [--kills 500] [--regenerating 1000]
#include "combat/combat_ticks.hpp"
#include "combat/fights.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "null_conn.hpp"
#include "npc/npc_types.hpp"

#include "../tests/support/ready_client.hpp"
#include "bench_world.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr auto step = std::chrono::milliseconds(250);
constexpr double budgetMs = 250;
constexpr std::uint32_t beast = 31004;
constexpr std::uint32_t firstNPC = 1'000'000;

struct options {
  int fights = 1000;
  int seconds = 60;
  int kills = 500;
  int regenerating = 1000;
};

options parse(int argc, char** argv) {
  options o;
  readCountFlags(
      argc, argv,
      {{"--fights", &o.fights}, {"--seconds", &o.seconds}, {"--kills", &o.kills}, {"--regenerating", &o.regenerating}});
  return o;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

struct arena {
  manualClock clk;
  gameContent content;
  Monster monster;
  std::unique_ptr<server> zone;
  std::shared_ptr<nullConn> conn = std::make_shared<nullConn>();
  Item lootItem;

  // With `drops`, every beast's loot table drops that many items (chance 100).
  explicit arena(const databaseWriter& writer, int drops = 0) {
    if (drops > 0) {
      lootItem.ID = 300020;
      lootItem.HeaderWords = {51005, 0, 0, 0};
      lootItem.Quality = 1;
      content.ItemsByID[lootItem.ID] = &lootItem;
      LootTable& table = content.LootTables["bench"];
      table.Name = "Bench spoils";
      table.Groups = {"950/bench"};
      for (int i = 0; i < drops; ++i) table.Drops.push_back(NPCLoot{lootItem.ID, {1, 1}, 100, "bench", ""});
      content.LootTablesByGroup["950/bench"] = &table;
    }
    monster.MonsterData = beast;
    monster.DeathAnimations = {704};
    content.MonstersByData[beast] = &monster;
    auto stats = std::make_shared<statContent>();
    stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
    worldServices services;
    services.clock = &clk;
    services.statTables = stats;
    services.content = &content;
    services.databaseWriter = writer;
    services.combatRoll = [](std::uint32_t bound) { return bound == 100 ? 99u : 0u; };  // every swing lands
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    zone->identities = newWorldIdentities(0, 0);
  }

  // Pair i: a player and, a metre away, an attackable beast with `health`.
  void pairs(int n, std::uint32_t health) {
    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      const float x = 10 + float(i % 100) * 20, z = 10 + float(i / 100) * 20;
      auto p = std::make_shared<character>();
      p->id = id;
      p->playfield = 950;
      p->position = {x, 10, z};
      p->rotation = {0, 0, 0, 1};
      p->appearance = 1 << 4;
      p->level = 1;
      p->health = 1'000'000'000;
      zone->characters[id] = p;
      auto npc = std::make_shared<character>();
      npc->id = firstNPC + id;
      npc->npc = true;
      npc->playfield = 950;
      npc->position = {x + 1, 10, z};
      npc->rotation = {0, 0, 0, 1};
      npc->appearance = 6 << 4;
      npc->monsterData = beast;
      npc->level = 1;
      npc->health = health;
      npc->npcDefinitionID = "950/bench";
      npc->npcActiveUntil = clk.wallNow() + std::chrono::hours(24);
      zone->characters[npc->id] = npc;
      auto client = readyClient(id, conn, false);
      client->output->attachWriter();
      client->npcs.insert(npc->id);
      zone->clients[id] = client;
      attachViewer(zone->viewers, *client);  // as the join does
    }
    combatOutbox outbox;
    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      startAttack(*zone, *zone->characters.at(id), *zone->characters.at(firstNPC + id), clk.wallNow(), outbox);
    }
    sendCombatUpdates(*zone, outbox);
    drain();
  }
  // n wounded players sitting apart, ready, each seeing only itself.
  void wounded(int n) {
    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      auto p = std::make_shared<character>();
      p->id = id;
      p->playfield = 950;
      p->position = {10 + float(i % 100) * 20, 10, 10 + float(i / 100) * 20};
      p->rotation = {0, 0, 0, 1};
      p->appearance = 1 << 4;
      p->level = 1;
      p->health = 1;
      p->nano = 0;
      p->sitting = true;
      zone->characters[id] = p;
      auto client = readyClient(id, conn, false);
      client->output->attachWriter();
      zone->clients[id] = client;
      attachViewer(zone->viewers, *client);  // as the join does
    }
  }
  // One regeneration step; answers its time in milliseconds.
  double regenerate() {
    clk.advance(step);
    const auto start = steady::now();
    advanceRegeneration(*zone, clk.wallNow());
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    drain();
    return ms;
  }
  void drain() {
    std::vector<std::uint8_t> batch;
    for (auto& [id, client] : zone->clients) {
      while (client->output->takeBatch(batch) == clientOutput::next::batch) {
      }
    }
  }
  // One step; answers its time in milliseconds.
  double advance() {
    clk.advance(step);
    const auto start = steady::now();
    advanceCombat(*zone, clk.wallNow());
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    drain();
    return ms;
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);

  {
    arena a{databaseWriter{}};
    a.pairs(o.fights, 1'000'000'000);
    std::vector<double> steps;
    for (int s = 0; s < o.seconds * 4; ++s) steps.push_back(a.advance());
    std::size_t fighters = a.zone->fighting.size();
    fmt::print("{} fights ({} fighters swinging), {} s of 250 ms steps\n", o.fights, fighters, o.seconds);
    fmt::print(
        "advanceCombat per step: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms (budget {:.0f} ms; p99 is {:.1f} % "
        "of it)\n",
        percentile(steps, 0.5), percentile(steps, 0.99), percentile(steps, 1.0), budgetMs,
        100 * percentile(steps, 0.99) / budgetMs);
  }

  benchWorld w;
  double killRate = 0;
  {
    arena a{w.writer};
    a.pairs(o.kills, 1);
    std::size_t killed = 0;
    double ms = 0;
    while (killed < static_cast<std::size_t>(o.kills) && ms < 600'000) {
      ms += a.advance();
      killed = 0;
      for (int i = 0; i < o.kills; ++i)
        killed += a.zone->characters.at(firstNPC + static_cast<std::uint32_t>(i + 1))->health == 0;
    }
    killRate = double(killed) / (ms / 1000);
    fmt::print("lethal hits: {} kills in {:.1f} ms of combat steps: {:.0f} kills/s per zone\n", killed, ms, killRate);
  }
  double lootRate = 0;
  {
    arena a{w.writer, 5};
    a.pairs(o.kills, 1);
    std::size_t killed = 0, dropped = 0;
    double ms = 0;
    while (killed < static_cast<std::size_t>(o.kills) && ms < 600'000) {
      ms += a.advance();
      killed = dropped = 0;
      for (int i = 0; i < o.kills; ++i) {
        const character& npc = *a.zone->characters.at(firstNPC + static_cast<std::uint32_t>(i + 1));
        killed += npc.health == 0;
        dropped += npc.corpse ? npc.corpse->items.size() : 0;
      }
    }
    lootRate = double(killed) / (ms / 1000);
    fmt::print(
        "lethal hits with loot: {} kills leaving {} drops in {:.1f} ms: {:.0f} kills/s per zone; "
        "to kills without loot: {:.2f}\n",
        killed, dropped, ms, lootRate, lootRate / killRate);
  }
  {
    // The bare ceiling: one-row writes, each waited for.
    const auto rate = oneRowCommitRate(w.writer, o.kills);
    if (!rate) {
      fmt::print(stderr, "write: {}\n", rate.error().message());
      return 1;
    }
    const double rowRate = *rate;
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s; kills/s to rows/s: {:.2f}\n", rowRate,
               killRate / rowRate);
  }
  {
    benchWorld regeneration;
    const fs::path wal = regeneration.path() + "-wal";
    auto walSize = [&] {
      std::error_code ec;
      const auto n = fs::file_size(wal, ec);
      return ec ? std::uintmax_t{0} : n;
    };
    auto steps = [&](int players) {
      arena a{regeneration.writer};
      a.wounded(players);
      std::vector<double> out;
      for (int s = 0; s < o.seconds * 4; ++s) out.push_back(a.regenerate());
      return out;
    };
    const auto before = walSize();
    const auto busy = steps(o.regenerating);
    const auto empty = steps(0);
    fmt::print(
        "advanceRegeneration, {} sitting wounded players: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms; "
        "empty zone: p50 {:.4f} ms, p99 {:.4f} ms (budget {:.0f} ms; p99 is {:.2f} % of it); "
        "write-ahead log grew {} bytes\n",
        o.regenerating, percentile(busy, 0.5), percentile(busy, 0.99), percentile(busy, 1.0), percentile(empty, 0.5),
        percentile(empty, 0.99), budgetMs, 100 * percentile(busy, 0.99) / budgetMs, walSize() - before);
  }
  return 0;
}
