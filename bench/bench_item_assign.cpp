// Assignments of unassigned items to online, idle players through the
// console's assignment (form, import, free-place check, one item write, the
// live push to the client), beside bare item-store writes that place the
// same items in the same places through the same writer: the import read
// and one write each, no form, no checks, nothing sent. Ten players with
// empty inventories take 30 items each: 300 assignments a run.
#include "console/item_edit.hpp"
#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "simulation/simulation.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"
#include "world/item_admin.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include "null_conn.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr std::uint32_t assignBenchCap = 22250;
constexpr std::uint32_t assignBenchPlayers = 10, assignBenchSlots = 30;
constexpr std::uint32_t assignBenchItems = assignBenchPlayers * assignBenchSlots;

void assignBenchMust(const error& err) {
  if (err) throw std::runtime_error(err.message());
}

// A zone with ten stored, online, idle players carrying nothing, and 300
// unassigned caps in the database.
struct assignBenchWorld {
  fs::path dir;
  worldDatabase world;
  std::shared_ptr<database> db;
  std::unique_ptr<server> zone = newServer();

  explicit assignBenchWorld(const char* name) {
    static const error loaded = loadGameData(embeddedFiles().sub("gamedata"));
    assignBenchMust(loaded);
    dir = fs::temp_directory_path() / fmt::format("qv-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    auto opened = openDatabase(world, o);
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
    zone->db = db;
    zone->databaseWriter = world.writer;
    zone->statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    zone->baseURL = "/";
    for (std::uint32_t id = 1; id <= assignBenchPlayers; ++id) {
      assignBenchMust(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, 950)", id,
                               fmt::format("Keeper {}", id)));
      assignBenchMust(db->exec("INSERT INTO players (id) VALUES (?)", id));
      auto c = std::make_shared<character>();
      c->id = id;
      c->name = fmt::format("Keeper {}", id);
      c->playfield = 950;
      c->position = {52.625f, 14.75f, 56.875f};
      c->rotation = {0, 0, 0, 1};
      c->appearance = 1 << 4;
      c->level = 12;
      c->profession = 1;
      c->stats = defaultCharacterStats(*zone->statTables, 1);
      c->health = maximumHealth(*zone->statTables, *c);
      c->savedProfile.ID = id;
      c->inventory = box<playerInventory>::of();
      zone->characters[id] = c;
      auto client = std::make_shared<worldClient>();
      client->conn = std::make_shared<nullConn>();
      client->id = id;
      client->ready = true;
      client->loading = false;
      zone->clients[id] = client;
    }
    assignBenchMust(
        db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                             "INSERT INTO items (id, type, template, quality, count) SELECT i, 51022, {}, 20, 1 FROM n",
                             assignBenchItems, assignBenchCap)));
    assignBenchMust(db->exec("UPDATE world SET last_item_id = ? WHERE id = 1", assignBenchItems));
  }
  ~assignBenchWorld() {
    zone.reset();
    db.reset();
    (void)closeDatabase(world);
    fs::remove_all(dir);
  }
};

// Item n (from 0) goes to player n / 30 + 1 at general inventory place n % 30.
std::uint32_t assignBenchPlayer(std::uint32_t n) { return n / assignBenchSlots + 1; }
std::uint32_t assignBenchSlot(std::uint32_t n) { return firstInventorySlot + n % assignBenchSlots; }

void BM_ConsoleAssignment(benchmark::State& state) {
  assignBenchWorld w("item-assign");
  std::uint32_t n = 0;
  for (auto _ : state) {
    httpRequest req;
    req.method = "POST";
    req.target = fmt::format("/admin/items/{}", n + 1);
    req.pathValues.emplace_back("item", std::to_string(n + 1));
    req.body = fmt::format("action=assign&owner={}&destination=0:{}", assignBenchPlayer(n), assignBenchSlot(n));
    zoneHTTPResponse res;
    assignItem(*w.zone, res, req);
    if (res.status() != 303) state.SkipWithError(res.body().c_str());
    ++n;
  }
  state.counters["assignments"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsoleAssignment)->Iterations(assignBenchItems)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare baseline: the same items into the same places as item-store
// writes of the player's new inventory with the import of the item.
void BM_BareAssignmentWrite(benchmark::State& state) {
  assignBenchWorld w("item-assign-bare");
  std::uint32_t n = 0;
  for (auto _ : state) {
    character& c = *w.zone->characters.at(assignBenchPlayer(n));
    auto imported = importItems(*w.zone, {n + 1});
    if (!imported || !*imported) state.SkipWithError("import failed");
    playerInventory next = *c.inventory;
    ownedItem item{.ID = n + 1,
                   .Type = 51022,
                   .Template = assignBenchCap,
                   .Quality = 20,
                   .Slot = assignBenchSlot(n),
                   .Count = 1,
                   .Ammo = 0};
    next.Items.push_back(item);
    next.LastID = std::max(next.LastID, item.ID);
    auto store = itemStoreOf(*w.zone, c, next);
    if (!store) state.SkipWithError(store.error().message().c_str());
    includeImported(*store, *imported);
    if (error err = writeItemStore(*w.zone, std::move(*store))) state.SkipWithError(err.message().c_str());
    c.inventory = box<playerInventory>::of(std::move(next));
    ++n;
  }
  state.counters["assignments"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareAssignmentWrite)->Iterations(assignBenchItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
