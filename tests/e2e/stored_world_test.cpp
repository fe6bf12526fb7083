// Start-up over a crafted world database: a database the world cannot be
// built from stops the start with status 1 and its message and is left as it
// was; a consistent one is loaded and the server listens.
#include "database/sql.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Each test runs the server once to get a database with the real schema, edits that file with
// plain SQL, starts the server again and reads the file back. The helpers share only the run
// directory, from which the database path is derived. Server runs and direct access alternate: a
// process has been waited for before the file is opened here, and the handle is closed before the
// next start, so neither side works on a file the other still holds.
fs::path databasePath(const fs::path& run) { return run / "data" / "world.sqlite"; }

// A failed open is recorded as a test failure and yields null, so callers test the pointer before
// using it.
std::shared_ptr<database> storedWorldOpenWorld(const fs::path& run) {
  databaseOptions o;
  o.path = databasePath(run).string();
  auto db = database::open(o);
  EXPECT_TRUE(db) << db.error().message();
  return db ? *db : nullptr;
}

// A first start makes the database with its schema; the orderly stop leaves it closed.
void makeWorld(const fs::path& run) {
  // The ports are picked anew for each start; only the run directory carries over to the next one.
  serverProcess server(run, serverPorts::pick().args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  server.sendSignal(SIGTERM);
  const auto ended = server.wait();
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server.output();
}

// Statements run in the given order and the first failure ends the helper. A fatal assertion here
// returns from this function only, not from the calling test.
void craft(const fs::path& run, const std::vector<std::string>& statements) {
  auto db = storedWorldOpenWorld(run);
  ASSERT_TRUE(db);
  for (const auto& sql : statements) ASSERT_FALSE(db->exec(sql)) << sql;
  ASSERT_FALSE(db->close());
}

// Every row of every table, as text, table by table.
std::string contents(const fs::path& run) {
  // If the open fails the result is an empty string, with the failure already recorded by the
  // helper.
  auto db = storedWorldOpenWorld(run);
  if (!db) return {};
  std::vector<std::string> tables;
  // Names are gathered before any table is read, and sorted so that two dumps of an unchanged file
  // list the tables in the same order.
  EXPECT_FALSE(db->forEach("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                           [&](const statement& row) -> error {
                             tables.push_back(row.text(0));
                             return {};
                           }));
  std::string out;
  for (const auto& table : tables) {
    out += "[" + table + "]\n";
    EXPECT_FALSE(db->forEach("SELECT * FROM " + table, [&](const statement& row) -> error {
      // NULL is spelled out so that a column changing between NULL and empty text shows up as a
      // difference.
      for (int i = 0; i < row.columnCount(); ++i) out += (row.isNull(i) ? std::string("NULL") : row.text(i)) + "|";
      out += "\n";
      return {};
    }));
  }
  (void)db->close();
  return out;
}

bool logged(const std::string& output, const std::string& message) {
  for (const auto& line : lines(output))
    if (logMessage(line) == message) return true;
  return false;
}

TEST(StoredWorld, AnInconsistentDatabaseStopsTheStartWithItsMessageAndStaysAsItWas) {
  struct refusal {
    std::string name;
    std::vector<std::string> statements;
    std::string message;
  };
  // The first two cases add a character and a player with the same id, 5; the third edits the
  // world row with id 1, which the first start has to have made.
  const std::vector<refusal> cases = {
      {"a player in a mission world without its mission",
       {"INSERT INTO characters (id, name, playfield) VALUES (5, 'Lost', 70000)",
        "INSERT INTO players (id) VALUES (5)"},
       "player 5: playfield has no active mission assignment"},
      {"an unknown resurrection terminal",
       {"INSERT INTO characters (id, name, resurrection_terminal) VALUES (5, 'Revenant', 12345)",
        "INSERT INTO players (id) VALUES (5)"},
       "player 5: unknown resurrection terminal"},
      {"a clock start that is not RFC 3339 text",
       {"UPDATE world SET clock_started = 'last tuesday' WHERE id = 1"},
       "invalid RFC 3339 time \"last tuesday\""},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's rows from causing another's refusal.
    tempDir dir;
    const fs::path run = dir.path() / "run";
    makeWorld(run);
    craft(run, c.statements);
    // Taken after the crafted rows are in, so the later comparison covers just the refused start.
    const std::string before = contents(run);
    const runResult r = runServerToEnd(run, serverPorts::pick().args());
    // The status is empty when the process did not exit by itself, so it is checked before being
    // dereferenced.
    ASSERT_TRUE(r.exit.status.has_value()) << c.name << "\n" << r.output;
    EXPECT_EQ(*r.exit.status, 1) << c.name;
    EXPECT_TRUE(logged(r.output, c.message)) << c.name << "\n" << r.output;
    EXPECT_FALSE(logged(r.output, "Listening on all interfaces")) << c.name;
    EXPECT_EQ(contents(run), before) << c.name;
  }
}

TEST(StoredWorld, StoredPlayersLoadAndAnInterruptedCastIsRefunded) {
  tempDir dir;
  const fs::path run = dir.path() / "run";
  makeWorld(run);
  // The caster has 1 nano with 2 reserved, so the refund should give 1 + 2 = 3 and leave 0
  // reserved. The lock has long expired, and the team's one member is also its leader, so these
  // rows agree with each other.
  craft(run,
        {"INSERT INTO characters (id, name, nano, nano_reserved) VALUES (5, 'Caster', 1, 2)",
         "INSERT INTO players (id) VALUES (5)",
         "INSERT INTO skill_locks (player_id, skill, locked_until) VALUES (5, 100, '2000-01-01 00:00:00 +0000 UTC')",
         "INSERT INTO teams (id, revision, leader_id) VALUES (1, 3, 5)",
         "INSERT INTO team_members (player_id, team_id, position) VALUES (5, 1, 0)"});
  serverProcess server(run, serverPorts::pick().args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  server.sendSignal(SIGTERM);
  const auto ended = server.wait();
  ASSERT_TRUE(ended && ended->status) << server.output();
  EXPECT_EQ(*ended->status, 0) << server.output();
  auto db = storedWorldOpenWorld(run);
  ASSERT_TRUE(db);
  auto reserved = db->queryValue<int>("SELECT nano_reserved FROM characters WHERE id = 5");
  auto nano = db->queryValue<int>("SELECT nano FROM characters WHERE id = 5");
  // Each result has two layers, the query's success and then the optional value, and both must
  // hold before the double dereference below.
  ASSERT_TRUE(reserved && *reserved && nano && *nano);
  EXPECT_EQ(**reserved, 0);
  EXPECT_EQ(**nano, 3) << "the reservation went back to the pool";
  (void)db->close();
}

}  // namespace
}  // namespace qv::testing
