// The running world of the real executable: a first start builds it, a
// default character made through the login port enters it, and SIGINT stops
// it in order, leaving a sound database.
#include "database/sql.hpp"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<database> openWorld(const fs::path& run) {
  databaseOptions o;
  o.path = (run / "data" / "world.sqlite").string();
  auto db = database::open(o);
  EXPECT_TRUE(db) << db.error().message();
  return db ? *db : nullptr;
}

TEST(Simulation, AFirstStartRunsTheWorldAndSIGINTStopsItWithASoundDatabase) {
  tempDir dir;
  const fs::path run = dir.path() / "run";
  const serverPorts ports = serverPorts::pick();
  serverProcess server(run, ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  ASSERT_TRUE(waitAccepting(ports.login));

  // A default character made while the world runs; asked for just before the stop.
  std::uint32_t made = 0;
  {
    auto c = gameClient::connect(ports.login);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_FALSE(c->send(loginRequest(0x25)));
    auto reply = c->readPacket();
    ASSERT_TRUE(reply && !reply->empty()) << server.output();
    auto list = decodeCharacterList(*reply);
    ASSERT_TRUE(list && list->size() == 1) << server.output();
    made = list->front().id;
  }
  server.sendSignal(SIGINT);
  const auto ended = server.wait();
  ASSERT_TRUE(ended && ended->status) << server.output();
  EXPECT_EQ(*ended->status, 0) << server.output();
  EXPECT_NE(server.output().find("Server shutting down"), std::string::npos) << server.output();

  auto db = openWorld(run);
  ASSERT_TRUE(db);
  auto check = db->queryValue<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->value_or(""), "ok");
  auto rows = db->queryValue<std::int64_t>(
      "SELECT count(*) FROM characters JOIN players USING (id) WHERE id = ? AND playfield = 950", made);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->value_or(0), 1) << "the character stored before the stop is kept";
  EXPECT_FALSE(db->close());
}

}  // namespace
}  // namespace qv::testing
