// A player's deletion from the console, end to end: a planted database
// failure answers 500 and leaves every row and the player's connection as
// they were; the deletion then closes the connection and removes the
// character with its items in one transaction, while another player's items
// stay.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include "support/http_client.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

constexpr std::uint32_t doomed = 5, other = 6;
constexpr std::size_t laterTypeAt = 16, laterAboutAt = 24;

struct DeletionE2E : worldE2E {
  gameClient enter(std::uint32_t id, const std::string& name) {
    gameClient conversation = selectAlone(id, name, "lantern");
    gameClient c = joinWorld(id, laterLayoutMark);
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no game time message\n" << server->output();
        break;
      }
      if (p->size() > laterAboutAt + 4 && getBE16(*p, 2) == gamePacket && getBE32(*p, laterTypeAt) == gameTimeMessage &&
          getBE32(*p, laterAboutAt) == id)
        break;
    }
    return c;
  }
  result<httpReply> deleteRequest(std::uint32_t id) {
    return adminRequest("POST", fmt::format("/admin/players/{}/delete", id));
  }
  // The rows of every table the deletion touches, as one comparable text.
  static std::string rows(database& db) {
    std::string out;
    for (const char* sql :
         {"SELECT group_concat(id) FROM (SELECT id FROM characters WHERE id < 1000000 ORDER BY id)",
          "SELECT group_concat(id) FROM (SELECT id FROM players ORDER BY id)",
          "SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id)",
          "SELECT group_concat(item_id) FROM (SELECT item_id FROM item_locations ORDER BY item_id)"}) {
      auto v = db.queryValue<std::string>(sql);
      EXPECT_TRUE(v) << sql << ": " << v.error().message();
      out += (v && *v ? **v : std::string("-")) + ";";
    }
    return out;
  }
  // Whether the server ends the stream in time (whatever it sends first).
  static bool ends(gameClient& c) { return c.readToEnd(std::chrono::seconds(20)).has_value(); }
};

TEST_F(DeletionE2E, APlantedFailureChangesNothingThenTheDeletionRemovesEveryRowAndClosesTheConnection) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name, x] : {std::tuple{doomed, "Doomed", 960.0}, std::tuple{other, "Other", 963.0}}) {
      storeCharacter(
          *db, id, name, "lantern",
          {{"playfield", 705}, {"level", 20}, {"profession", 1}, {"appearance_breed", 1}, {"position_x", x}});
    }
    // The doomed player carries a backpack with an item in it and banks another.
    storeItem(*db, 1, 51017, 300030, 1, doomed, 64);
    ASSERT_FALSE(
        db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (2, 51005, 300021, 1, 5, 0),"
                 " (3, 51022, 300003, 1, 1, 0)"));
    ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (2, 1, 0)"));
    ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (3, ?, 0)", doomed));
    storeItem(*db, 4, 51022, 300003, 1, other, 64);
    ASSERT_FALSE(db->exec("UPDATE world SET last_item_id = max(last_item_id, 4) WHERE id = 1"));
    storeAdminSession(*db);
    // The planted failure: the doomed player's bank item cannot be deleted.
    ASSERT_FALSE(
        db->exec("CREATE TRIGGER planted_failure BEFORE DELETE ON items WHEN OLD.id = 3 "
                 "BEGIN SELECT RAISE(ABORT, 'planted failure'); END"));
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient doomedClient = enter(doomed, "Doomed");
  gameClient otherClient = enter(other, "Other");
  auto watcher = openWorld();
  ASSERT_TRUE(watcher);
  const std::string before = rows(*watcher);
  EXPECT_EQ(before, "5,6;5,6;1,2,3,4;1,2,3,4;");

  auto refused = deleteRequest(doomed);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 500) << refused->body;
  EXPECT_NE(refused->body.find("planted failure"), std::string::npos) << refused->body;
  EXPECT_EQ(rows(*watcher), before);

  ASSERT_FALSE(watcher->exec("DROP TRIGGER planted_failure"));
  auto deleted = deleteRequest(doomed);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_EQ(deleted->headers["location"], "/admin/players?deleted=5");
  EXPECT_TRUE(ends(doomedClient)) << server->output();
  EXPECT_EQ(rows(*watcher), "6;6;4;4;");
  auto again = deleteRequest(doomed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, "404 page not found\n");

  ASSERT_FALSE(watcher->close());
  otherClient.close();
  stop();
}

}  // namespace
}  // namespace qv::testing
