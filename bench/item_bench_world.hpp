#pragma once
// What the console's item benchmarks stand on: the game data loaded, a fresh
// world database in a temporary directory, and online, idle players in a
// zone that writes through the world's writer.
#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "simulation/simulation.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"
#include "world/state.hpp"

#include "null_conn.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv {

inline void itemBenchMust(const error& err) {
  if (err) throw std::runtime_error(err.message());
}

// The game data and a world database of its own under the temporary folder,
// named after `name` and removed at the end.
struct itemBenchWorld {
  std::filesystem::path dir;
  worldDatabase world;
  std::shared_ptr<database> db;

  explicit itemBenchWorld(const char* name) {
    static const error loaded = loadGameData(embeddedFiles().sub("gamedata"));
    itemBenchMust(loaded);
    dir = std::filesystem::temp_directory_path() / fmt::format("qv-bench-{}-{}", name, ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    auto opened = openDatabase(world, o);
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
  }
  ~itemBenchWorld() {
    db.reset();
    (void)closeDatabase(world);
    std::filesystem::remove_all(dir);
  }
  itemBenchWorld(const itemBenchWorld&) = delete;
  itemBenchWorld& operator=(const itemBenchWorld&) = delete;
};

// A zone over the world's database and writer.
inline std::unique_ptr<server> itemBenchZone(const itemBenchWorld& w) {
  auto zone = newServer();
  zone->db = w.db;
  zone->databaseWriter = w.world.writer;
  zone->statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
  zone->baseURL = "/";
  return zone;
}

// Stores player `id` on playfield 950 and puts it in the zone online, ready
// and idle, carrying nothing.
inline std::shared_ptr<character> addItemBenchPlayer(server& zone, std::uint32_t id, const std::string& name) {
  itemBenchMust(zone.db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, 950)", id, name));
  itemBenchMust(zone.db->exec("INSERT INTO players (id) VALUES (?)", id));
  auto c = std::make_shared<character>();
  c->id = id;
  c->name = name;
  c->playfield = 950;
  c->position = {52.625f, 14.75f, 56.875f};
  c->rotation = {0, 0, 0, 1};
  c->appearance = 1 << 4;
  c->level = 12;
  c->profession = 1;
  c->stats = defaultCharacterStats(*zone.statTables, 1);
  c->health = maximumHealth(*zone.statTables, *c);
  c->savedProfile.ID = id;
  c->inventory = box<playerInventory>::of();
  zone.characters[id] = c;
  auto client = std::make_shared<worldClient>();
  client->conn = std::make_shared<nullConn>();
  client->id = id;
  client->ready = true;
  client->loading = false;
  zone.clients[id] = client;
  return c;
}

}  // namespace qv
