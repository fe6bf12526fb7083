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
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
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
constexpr std::uint32_t specialMessage = 0x51492120;
constexpr std::uint32_t dimach = 144;

struct options {
  int specials = 500;
  int rounds = 3;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--specials")) o.specials = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) o.rounds = std::atoi(argv[i + 1]);
  }
  return o;
}

struct strikingZone {
  manualClock clk;
  gameContent content;
  Monster monster;
  std::unique_ptr<server> zone;
  std::shared_ptr<nullConn> conn = std::make_shared<nullConn>();

  strikingZone(benchWorld& w, int n) {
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
      zone->characters[id] = p;
      if (error err = w.world.db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, fmt::format("Fist{}", id)))
        throw std::runtime_error(err.message());
      if (error err = w.world.db->exec("INSERT INTO players (id) VALUES (?)", id)) throw std::runtime_error(err.message());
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
  // One round: every player strikes once. Answers (specials stored, milliseconds spent).
  std::pair<std::size_t, double> round() {
    double ms = 0;
    clk.advance(std::chrono::hours(3));  // past the lock of the last round
    const wallTime now = clk.wallNow();
    std::vector<std::uint8_t> m(28);
    for (auto& [id, client] : zone->clients) {
      const std::uint32_t words[] = {specialMessage, characterIdentity, id, 0, characterIdentity, firstNPC + id, dimach};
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
    const int rows = o.specials;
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
    const double rowRate = rows / std::chrono::duration<double>(steady::now() - start).count();
    fmt::print("writer one-row commits, each waited for: {:.0f} rows/s; specials/s to rows/s: {:.2f}\n", rowRate,
               specialRate / rowRate);
  }
  return 0;
}
