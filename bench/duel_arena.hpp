#pragma once
// The zone that the fight, nano and item-use benchmarks drive directly on a
// manual clock (no zone thread): the shipped game content with the bench
// beast, players and beasts laid out on a grid, fake clients on a connection
// that takes every write, and their queues drained after each round.
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "world/state.hpp"

#include "../tests/support/ready_client.hpp"
#include "bench_world.hpp"
#include "null_conn.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uint32_t benchBeast = 31004;
inline constexpr std::uint32_t firstBenchNPC = 1'000'000;

struct duelArena {
  manualClock clk;
  gameContent content;
  Monster monster;
  std::unique_ptr<server> zone;
  std::shared_ptr<nullConn> conn = std::make_shared<nullConn>();

  // A zone over `w`'s writer (and, with `withDatabase`, its database for the
  // zone's own reads) with the shipped content; the bench beast's species
  // dies with animation 704.
  explicit duelArena(benchWorld& w, bool withDatabase = false) {
    auto tree = embeddedFS::fromDirectory(QV_GAMEDATA_DIR);
    if (!tree || loadGameContent(*tree, content)) throw std::runtime_error("the game content did not load");
    monster.MonsterData = benchBeast;
    monster.DeathAnimations = {704};
    content.MonstersByData[benchBeast] = &monster;
    auto stats = std::make_shared<statContent>();
    stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
    stats->records = &content;
    worldServices services;
    services.clock = &clk;
    if (withDatabase) services.db = w.world.db;
    services.statTables = stats;
    services.content = &content;
    services.databaseWriter = w.writer;
    services.random = std::make_shared<randomSource>(7);
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
  }

  // Player `id` standing at `at` on 950: level 1, 100 health, an empty inventory.
  character& addPlayer(std::uint32_t id, vec3 at) {
    auto p = std::make_shared<character>();
    p->id = id;
    p->playfield = 950;
    p->position = at;
    p->rotation = {0, 0, 0, 1};
    p->appearance = 1 << 4;
    p->level = 1;
    p->health = 100;
    p->inventory = box<playerInventory>::of();
    zone->characters[id] = p;
    return *p;
  }

  // A level 1 beast of the bench species at `at` with `health`; with
  // `active`, it stays active for a day (no activity check puts it to sleep).
  character& addBeast(std::uint32_t id, vec3 at, std::uint32_t health, bool active = true) {
    auto npc = std::make_shared<character>();
    npc->id = id;
    npc->npc = true;
    npc->playfield = 950;
    npc->position = at;
    npc->rotation = {0, 0, 0, 1};
    npc->appearance = 6 << 4;
    npc->monsterData = benchBeast;
    npc->level = 1;
    npc->health = health;
    npc->npcDefinitionID = "950/bench";
    if (active) npc->npcActiveUntil = clk.wallNow() + std::chrono::hours(24);
    zone->characters[id] = npc;
    return *npc;
  }

  // A ready, later-layout fake client of player `id`.
  worldClient& addClient(std::uint32_t id) {
    auto client = readyClient(id, conn, true);
    client->output->attachWriter();
    zone->clients[id] = client;
    return *client;
  }

  // Empties every client's queue.
  void drain() {
    std::vector<std::uint8_t> batch;
    for (auto& [id, client] : zone->clients) {
      while (client->output->takeBatch(batch) == clientOutput::next::batch) {
      }
    }
  }
};

// How a duelist is stored: its characters row named by the prefix and the
// id, with one more column where `extraColumn` names one, and its players
// row where `playersRow` asks for it.
struct duelistRows {
  std::string_view namePrefix;
  std::string_view extraColumn;  // a fixed column name of the benchmark, never outside input
  std::int64_t extraValue = 0;
  bool playersRow = true;
};

// Seats `n` duelists: player i + 1 on a grid 30 units apart, each with a
// client that sees beast firstBenchNPC + i + 1, 2 units east of it with a
// billion health. `customise` runs on each player before its rows are stored.
inline void seatDuelists(duelArena& arena, benchWorld& w, int n, const duelistRows& rows,
                         const std::function<void(character&)>& customise = {}) {
  const std::string insert =
      rows.extraColumn.empty()
          ? std::string("INSERT INTO characters (id, name) VALUES (?, ?)")
          : fmt::format("INSERT INTO characters (id, name, {}) VALUES (?, ?, ?)", rows.extraColumn);
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    const float x = 10 + float(i % 100) * 30, z = 10 + float(i / 100) * 30;
    character& p = arena.addPlayer(id, {x, 10, z});
    if (customise) customise(p);
    const std::string name = fmt::format("{}{}", rows.namePrefix, id);
    if (error err = rows.extraColumn.empty() ? w.world.db->exec(insert, id, name)
                                             : w.world.db->exec(insert, id, name, rows.extraValue))
      throw std::runtime_error(err.message());
    if (rows.playersRow) {
      if (error err = w.world.db->exec("INSERT INTO players (id) VALUES (?)", id))
        throw std::runtime_error(err.message());
    }
    arena.addBeast(firstBenchNPC + id, {x + 2, 10, z}, 1'000'000'000);
    arena.addClient(id).npcs.insert(firstBenchNPC + id);
  }
}

}  // namespace qv
