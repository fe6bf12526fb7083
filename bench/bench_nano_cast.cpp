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
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "world/character_stats.hpp"

#include "bench_world.hpp"
#include "null_conn.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr std::uint32_t beast = 31004;
constexpr std::uint32_t firstNPC = 1'000'000;
constexpr std::uint32_t program = 310001;  // a direct hit of 30-50

struct options {
  int casts = 500;
  int rounds = 3;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--casts")) o.casts = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) o.rounds = std::atoi(argv[i + 1]);
  }
  return o;
}

struct castingZone {
  manualClock clk;
  gameContent content;
  Monster monster;
  std::unique_ptr<server> zone;
  std::shared_ptr<nullConn> conn = std::make_shared<nullConn>();

  castingZone(benchWorld& w, int n) {
    auto tree = embeddedFS::fromDirectory(QV_GAMEDATA_DIR);
    if (!tree || loadGameContent(*tree, content)) throw std::runtime_error("the game content did not load");
    monster.MonsterData = beast;
    monster.DeathAnimations = {704};
    content.MonstersByData[beast] = &monster;
    auto stats = std::make_shared<statContent>();
    stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
    stats->records = &content;
    worldServices services;
    services.clock = &clk;
    services.statTables = stats;
    services.content = &content;
    services.databaseWriter = w.writer;
    services.random = std::make_shared<randomSource>(7);
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});

    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      const float x = 10 + float(i % 100) * 30, z = 10 + float(i / 100) * 30;
      auto p = std::make_shared<character>();
      p->id = id;
      p->playfield = 950;
      p->position = {x, 10, z};
      p->rotation = {0, 0, 0, 1};
      p->appearance = 1 << 4;
      p->level = 1;
      p->health = 100;
      p->inventory = box<playerInventory>::of();
      p->inventory->LearnedNanos = {program};
      p->nano = 1'000'000;
      p->savedVitals.Nano = p->nano;
      zone->characters[id] = p;
      if (error err = w.world.db->exec("INSERT INTO characters (id, name, nano) VALUES (?, ?, ?)", id,
                                  fmt::format("Caster{}", id), p->nano))
        throw std::runtime_error(err.message());
      auto npc = std::make_shared<character>();
      npc->id = firstNPC + id;
      npc->npc = true;
      npc->playfield = 950;
      npc->position = {x + 2, 10, z};
      npc->rotation = {0, 0, 0, 1};
      npc->appearance = 6 << 4;
      npc->monsterData = beast;
      npc->level = 1;
      npc->health = 1'000'000'000;
      npc->npcDefinitionID = "950/bench";
      npc->npcActiveUntil = clk.wallNow() + std::chrono::hours(24);
      zone->characters[npc->id] = npc;
      auto client = std::make_shared<worldClient>();
      client->conn = conn;
      client->id = id;
      client->ready = true;
      client->loading = false;
      client->target = true;
      client->output->attachWriter();
      client->npcs.insert(npc->id);
      zone->clients[id] = client;
    }
  }
  void drain() {
    std::vector<std::uint8_t> batch;
    for (auto& [id, client] : zone->clients) {
      while (client->output->takeBatch(batch) == clientOutput::next::batch) {
      }
    }
  }
  // One round: every player casts, then the nano step after the cast delay
  // completes them all. Answers (casts completed, milliseconds spent).
  std::pair<std::size_t, double> round() {
    double ms = 0;
    clk.advance(std::chrono::seconds(3));  // past the nano recharge of the last round
    std::vector<std::uint8_t> m(36);
    for (auto& [id, client] : zone->clients) {
      const std::uint32_t words[] = {characterActionMessage, characterIdentity, id, 0, 19, characterIdentity,
                                     firstNPC + id, 53019, program};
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
    const auto start = steady::now();
    for (int i = 0; i < rows; ++i) {
      databaseWriteFn write([i](transaction& tx) {
        auto n = tx.execCount("UPDATE world SET last_item_id=max(last_item_id, ?) WHERE id=1", i);
        return n ? error{} : n.error();
      });
      if (error err = w.writer.commit(write)) {
        fmt::print(stderr, "write: {}\n", err.message());
        return 1;
      }
    }
    const double s = std::chrono::duration<double>(steady::now() - start).count();
    const double pairRate = rows / s / 2;
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s = {:.0f} pairs/s; casts/s to pairs/s: {:.2f}\n",
               rows / s, pairRate, castRate / pairRate);
  }
  return 0;
}
