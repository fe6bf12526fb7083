// Durability of the character editor's saves: a process that keeps handing
// out a pool of items between two players through the editor (importing
// unassigned items, putting others back) is killed with SIGKILL at random
// moments, again and again on the same database. After each kill the world
// must load as at start, hold every reported save, keep every item of the
// pool, and have each item either placed once or unassigned. The saves run
// in a child process (this test program started again with only the child
// test selected), which reports each stored save down a pipe.
#include <unistd.h>

#include "../database/test_child.hpp"
#include "support/sanitizer.hpp"
#include "../web/serve.hpp"
#include "console_fixture.hpp"
#include "console/pages.hpp"
#include "database/database.hpp"
#include "database/database_fixture.hpp"
#include "gamedata/load.hpp"
#include "simulation/simulation.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"
#include "world/item_load.hpp"
#include "world/state.hpp"
#include "web/owner_http.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <set>

namespace qv {
namespace {

constexpr const char* editCrashDirVariable = "QV_EDIT_CRASH_DIR";
constexpr const char* editCrashFDVariable = "QV_EDIT_CRASH_FD";
constexpr std::uint32_t poolSize = 16;  // items 1 … 16
constexpr std::uint32_t editedPlaces = 6;
constexpr std::uint32_t crashCap = 22250;
// Kills until this many saves were reported, each at a random moment after
// the child's first reported save. Under a sanitizer a child takes seconds
// to start and saves only a few times a second, so that count would measure
// the machine's load: there each kill waits for 5 to 20 reported saves, and
// 250 of them make about 16 kills (at most 50).
constexpr std::uint32_t wantedSaves = sanitizedBuild ? 250 : 500;

// The world as the server opens it: the database and the two players with
// their stored items.
struct editCrashWorld {
  worldDatabase world;
  std::unique_ptr<server> srv = newServer();

  error open(const std::string& dir) {
    loadShippedGameData();
    openDatabaseOptions o;
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    if (!tree) return tree.error();
    o.migrations = *tree;
    o.dataDir = dir + "/data";
    auto db = openDatabase(world, o);
    if (!db) return db.error();
    srv->db = *db;
    srv->databaseWriter = world.writer;
    srv->statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    srv->baseURL = "/";
    for (std::uint32_t id : {5u, 6u}) {
      auto c = std::make_shared<character>();
      c->id = id;
      c->name = fmt::format("Keeper {}", id);
      c->playfield = 950;
      c->position = {52.625f, 14.75f, 56.875f};
      c->rotation = {0, 0, 0, 1};
      c->appearance = 1 << 4;
      c->level = 12;
      c->profession = 1;
      c->stats = defaultCharacterStats(*srv->statTables, 1);
      c->health = maximumHealth(*srv->statTables, *c);
      c->savedProfile.ID = id;
      srv->characters[id] = c;
    }
    if (error err = loadItems(*srv)) return err;
    // The version is the credits of the player saved last.
    auto credits = (*db)->queryValue<std::uint32_t>("SELECT COALESCE(max(credits), 0) FROM players");
    if (!credits) return credits.error();
    for (std::uint32_t id : {5u, 6u}) {
      auto& inv = srv->characters.at(id)->inventory;
      auto stored = (*db)->queryValue<std::uint32_t>("SELECT credits FROM players WHERE id = ?", id);
      if (!stored) return stored.error();
      playerInventory copy = inv ? *inv : playerInventory{};
      copy.Credits = stored->value_or(0);
      inv = box<playerInventory>::of(std::move(copy));
    }
    version = credits->value_or(0);
    return {};
  }
  ~editCrashWorld() {
    srv.reset();
    (void)closeDatabase(world);
  }
  std::uint32_t version = 0;
};

// The child: saves one new arrangement after another and reports
// "version" after each save that answered 303, until killed.
TEST(PlayerEditCrashChild, Run) {
  const char* dir = std::getenv(editCrashDirVariable);
  const char* fd = std::getenv(editCrashFDVariable);
  if (!dir || !fd) GTEST_SKIP() << "run by PlayerEditCrash.KillsLoseNoItemAndNoReportedSave";
  const int out = std::atoi(fd);
  editCrashWorld w;
  if (error err = w.open(dir)) {
    fmt::print(stderr, "child start: {}\n", err.message());
    std::_Exit(3);
  }
  netRuntime net{1};
  const httpHandler edit = pageHTTP(*w.srv, userEdit());
  std::mt19937 rng(static_cast<std::uint32_t>(::getpid()));
  for (std::uint32_t version = w.version + 1;; ++version) {
    const std::uint32_t player = 5 + rng() % 2, other = player == 5 ? 6 : 5;
    // What the other player carries is not offered.
    std::set<std::uint32_t> held;
    if (const auto& inv = w.srv->characters.at(other)->inventory)
      for (const ownedItem& item : inv->Items) held.insert(item.ID);
    std::vector<std::uint32_t> free;
    for (std::uint32_t id = 1; id <= poolSize; ++id)
      if (!held.contains(id)) free.push_back(id);
    std::shuffle(free.begin(), free.end(), rng);
    std::string body = fmt::format("inventory.credits={}", version);
    for (std::uint32_t n = 1; n <= editedPlaces; ++n) {
      const bool filled = rng() % 3 != 0 && n <= free.size();
      body += fmt::format("&inventory.slots.inventory_slot_{}=", n);
      if (filled) body += std::to_string(free[n - 1]);
    }
    httpRequest req = testing::makeRequest("POST", fmt::format("/admin/players/{}", player), {});
    req.pathValues = {{"character", std::to_string(player)}};
    req.body = body;
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    const httpResponse res = testing::serveOnce(net, edit, std::move(req));
    if (res.status != 303) {
      fmt::print(stderr, "child save {}: {} {}\n", version, res.status, res.body);
      std::_Exit(4);
    }
    const std::string line = fmt::format("{}\n", version);
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
  }
}

struct PlayerEditCrash : tempDirTest {};

TEST_F(PlayerEditCrash, KillsLoseNoItemAndNoReportedSave) {
  {
    editCrashWorld w;
    const error opened = w.open(dir.string());
    ASSERT_FALSE(opened) << opened.message();
    for (std::uint32_t id : {5u, 6u}) {
      ASSERT_FALSE(w.srv->db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, 950)", id,
                                   fmt::format("Keeper {}", id)));
      ASSERT_FALSE(w.srv->db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
    for (std::uint32_t id = 1; id <= poolSize; ++id)
      ASSERT_FALSE(w.srv->db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, 51022, ?, 20, 1)",
                                   id, crashCap));
    ASSERT_FALSE(w.srv->db->exec("UPDATE world SET last_item_id = ? WHERE id = 1", poolSize));
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::uint32_t reportedSoFar = 0;
  for (int round = 0; round < 100 && reportedSoFar < wantedSaves; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::size_t reports = sanitizedBuild ? 5 + rng() % 16 : 1;
    const killedTestChild child =
        runAndKillTestChild("PlayerEditCrashChild.Run", {std::string(editCrashDirVariable) + "=" + dir.string()},
                            editCrashFDVariable, std::chrono::milliseconds(rng() % 400), reports);
    EXPECT_TRUE(child.failure.empty()) << child.failure;
    ASSERT_FALSE(child.lines.empty()) << "no save was reported";
    const std::string& lastLine = child.lines.back();
    const auto reported = static_cast<std::uint32_t>(std::stoul(lastLine));
    EXPECT_GT(reported, reportedSoFar);
    reportedSoFar = reported;

    // Reopened as at start: it loads and validates, and holds every reported save.
    editCrashWorld w;
    const error opened = w.open(dir.string());
    ASSERT_FALSE(opened) << opened.message();
    EXPECT_GE(w.version, reported) << "a reported save is missing";
    EXPECT_LE(w.version, reported + 1);
    database& db = *w.srv->db;
    auto items = db.queryValue<int>("SELECT count(*) FROM items");
    ASSERT_TRUE(items && *items);
    EXPECT_EQ(**items, int(poolSize)) << "no item lost";
    std::set<std::uint32_t> placed;
    ASSERT_FALSE(db.forEach("SELECT item_id, player_id, slot FROM item_locations", [&](const statement& row) {
      const auto id = static_cast<std::uint32_t>(row.int64(0));
      EXPECT_TRUE(placed.insert(id).second) << "item " << id << " placed twice";
      EXPECT_TRUE(row.int64(1) == 5 || row.int64(1) == 6) << "item " << id;
      EXPECT_GE(row.int64(2), 64);
      EXPECT_LT(row.int64(2), 64 + editedPlaces);
      return error();
    }));
    std::size_t carried = 0;
    for (std::uint32_t id : {5u, 6u})
      if (const auto& inv = w.srv->characters.at(id)->inventory) carried += inv->Items.size();
    EXPECT_EQ(carried, placed.size()) << "the load places what the rows place";
  }
  EXPECT_GE(reportedSoFar, wantedSaves);
  RecordProperty("saves", static_cast<int>(reportedSoFar));
}

}  // namespace
}  // namespace qv
