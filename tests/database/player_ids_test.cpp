// Player ids that come back: launches whose visitors never joined, what a
// stop left reserved, characters without a password long absent; the ids
// kept for named characters; nothing handed out twice.
#include "database/player_ids.hpp"

#include "database/users.hpp"
#include "database/value_forms.hpp"
#include "world_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

struct PlayerIDs : worldTest {
  result<std::uint32_t> take(playerIDUse use = playerIDUse::named) {
    auto tx = db->begin();
    if (!tx) return fail(tx.error());
    auto id = allocatePlayerID(*tx, use);
    if (!id) return id;
    if (error err = tx->commit()) return fail(err);
    return id;
  }
  std::uint32_t reserve() {
    playerIDReservation r;
    EXPECT_FALSE(world.writer.commit(r));
    return r.id;
  }
  void store(std::uint32_t id, const std::string& lastConnected = "0001-01-01 00:00:00+00:00", bool password = false) {
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, password_hash) VALUES (?, ?, ?)", id,
                          "P" + std::to_string(id), password ? blob{1, 2, 3} : blob{}));
    ASSERT_FALSE(db->exec("INSERT INTO players (id, last_connected_at) VALUES (?, ?)", id, lastConnected));
  }
  std::string freeIDs() {
    std::string out;
    EXPECT_FALSE(db->forEach("SELECT id FROM free_player_ids ORDER BY id", [&](const statement& r) {
      std::int64_t id = 0;
      if (error err = r.scan(id)) return err;
      out += std::to_string(id) + " ";
      return error();
    }));
    return out;
  }
};

TEST_F(PlayerIDs, IdsGivenBackAreTakenFirstAndNeverTwice) {
  EXPECT_EQ(reserve(), 1u);
  EXPECT_EQ(reserve(), 2u);
  EXPECT_EQ(reserve(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM player_id_reservations"), 3);
  // 2's visitor joined: its reservation is used up.
  store(2);
  ASSERT_FALSE(world.writer.commit(std::make_shared<playerIDReservationUse>(2)));
  // The list gives back all three; 2 has a character and does not come back.
  ASSERT_FALSE(world.writer.commit(std::make_shared<playerIDReturn>(std::vector<std::uint32_t>{1, 2, 3})));
  EXPECT_EQ(freeIDs(), "1 3 ");
  EXPECT_EQ(count("SELECT count(*) FROM player_id_reservations"), 0);
  // A stale free id (its character was stored after all) is passed over.
  ASSERT_FALSE(db->exec("INSERT INTO free_player_ids (id) VALUES (2)"));
  for (const std::uint32_t want : {1u, 3u, 4u}) {
    auto id = take();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, want);
  }
}

TEST_F(PlayerIDs, CharactersWithoutAPasswordLeaveTheLastIdsToNamedOnes) {
  ASSERT_FALSE(
      db->exec("UPDATE world SET last_character_id = ?", std::int64_t{playerIDLimit - namedPlayerIDReserve - 1}));
  auto last = take(playerIDUse::passwordless);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, playerIDLimit - namedPlayerIDReserve);
  playerIDReservation visitor;
  EXPECT_TRUE(is(world.writer.commit(visitor), playerIdentitiesReserved()));
  EXPECT_TRUE(is(take(playerIDUse::passwordless).error(), playerIdentitiesReserved()));
  auto named = take();
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, playerIDLimit - namedPlayerIDReserve + 1);
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = ?", std::int64_t{playerIDLimit}));
  EXPECT_TRUE(is(take().error(), playerIdentitiesExhausted()));
}

TEST_F(PlayerIDs, WhatAStopLeftReservedComesBackAtTheNextStart) {
  EXPECT_EQ(reserve(), 1u);
  EXPECT_EQ(reserve(), 2u);
  store(1);  // joined, but the stop came before its reservation was used up
  ASSERT_FALSE(closeDatabase(world));
  world.db.reset();
  db.reset();
  auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  ASSERT_TRUE(tree);
  openDatabaseOptions o;
  o.migrations = *tree;
  o.dataDir = (dir / "data").string();
  auto opened = openDatabase(world, o);
  ASSERT_TRUE(opened) << opened.error();
  db = *opened;
  EXPECT_EQ(freeIDs(), "2 ");
  EXPECT_EQ(count("SELECT count(*) FROM player_id_reservations"), 0);
}

TEST_F(PlayerIDs, CharactersWithoutAPasswordExpireThirtyOneDaysAbsent) {
  const wallTime now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 1};
  const std::string longAgo = formatDatabaseTime(now - std::chrono::days{31});
  const std::string lately = formatDatabaseTime(now - std::chrono::days{29});
  store(10, longAgo);
  store(11, longAgo, true);  // has a password
  store(12, lately);         // came back lately
  store(13);                 // never joined: not known to be absent
  store(14, longAgo);        // in a team
  store(15, formatDatabaseTime(now - std::chrono::days{400}));
  ASSERT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id) VALUES (1, 1, 14)"));
  ASSERT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (14, 1, 0)"));
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (501, 0, 1, 1, 1)"));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (501, 10, 64)"));
  ASSERT_FALSE(
      db->exec("INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, "
               "playfield, message) VALUES (12, '', 'tell', 10, '', 12, '', 0, 'a')"));
  auto listed = absentPasswordlessPlayers(*db, now - passwordlessPlayerLifetime, 10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::uint32_t>{15, 10}));  // the longest absent first
  auto expired = expireAbsentPasswordlessPlayers(*db, world.writer, now, 1);
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ(*expired, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id IN (10, 15)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id IN (11, 12, 13, 14)"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 501"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_history"), 0);
  EXPECT_EQ(freeIDs(), "10 15 ");
}

}  // namespace
}  // namespace qv
