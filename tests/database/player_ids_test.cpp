// Player ids that come back: launches whose visitors never joined, what a
// stop left reserved, characters without a password long absent; the ids
// kept for named characters; nothing handed out twice.
#include "database/player_ids.hpp"

#include "database/account_queries.hpp"
#include "database/users.hpp"
#include "database/value_forms.hpp"
#include "world_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
  // What the world's expiry stores, batch after batch, without a world:
  // those absent 30 days of the stored running time and the default
  // characters that never joined.
  std::size_t expire(std::size_t batch) {
    auto running = storedWorldRunningSeconds(*db);
    EXPECT_TRUE(running) << running.error();
    if (!running) return 0;
    std::size_t removed = 0;
    for (;;) {
      auto ids = absentPasswordlessPlayers(*db, *running - passwordlessPlayerLifetimeSeconds, batch);
      EXPECT_TRUE(ids) << ids.error();
      if (!ids || ids->empty()) return removed;
      auto removal = std::make_shared<passwordlessExpiry>(*ids, nullptr);
      EXPECT_FALSE(world.writer.commit(removal));
      if (removal->removed == 0) return removed;
      removed += removal->removed;
    }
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

// The free ids counted for characters without a password are exactly those
// the allocation hands them: after `named` named takes (the lowest free id
// first), as many passwordless takes as counted pass and the next is
// refused. Ids 1 to `given` were given back.
TEST_F(PlayerIDs, FreePasswordlessIdsAreThoseTheAllocationHandsOut) {
  constexpr std::int64_t lastBelowReserve = playerIDLimit - namedPlayerIDReserve;  // 899,999
  struct row {
    const char* what;
    std::int64_t last;
    std::int64_t given;
    int named;
    std::int64_t free;
  };
  const row rows[] = {
      {"nine never handed out", lastBelowReserve - 9, 0, 0, 9},
      {"and three given back", lastBelowReserve - 9, 3, 0, 12},
      {"named ones took two given back", lastBelowReserve - 9, 3, 2, 10},
      {"named ones took the rest of the range", lastBelowReserve - 2, 1, 3, 0},
      {"named ones past the reserve's start, a few given back", lastBelowReserve + 11, 3, 0, 0},
      {"named ones past it, more given back than they took", lastBelowReserve + 11, 15, 0, 4},
      {"named ones past it, many given back", lastBelowReserve + 50'000, 50'003, 0, 3},
      {"every id handed out", playerIDLimit, 10, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(db->exec("DELETE FROM characters"));
    ASSERT_FALSE(db->exec("DELETE FROM free_player_ids"));
    ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = ?", r.last));
    ASSERT_FALSE(
        db->exec("WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < ?) "
                 "INSERT INTO free_player_ids (id) SELECT id FROM n WHERE ? > 0",
                 r.given, r.given));
    for (int i = 0; i < r.named; ++i) ASSERT_TRUE(take()) << i;
    auto free = freePasswordlessIDs(*db);
    ASSERT_TRUE(free) << free.error();
    EXPECT_EQ(*free, r.free);
    for (std::int64_t i = 0; i < *free && i < 20; ++i) ASSERT_TRUE(take(playerIDUse::passwordless)) << i;
    EXPECT_TRUE(is(take(playerIDUse::passwordless).error(), playerIdentitiesReserved()));
  }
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

// Absence counts only the world's running time: a player's last presence
// (its join, its saves while online, its leave, the stop) against the newest
// the world stored. Joined N days ago, last left M days ago (none: online at
// the stop, which stored it present then); wall times as a clock that ran
// ahead or a restored backup leave them change nothing.
TEST_F(PlayerIDs, CharactersWithoutAPasswordExpireThirtyDaysOfRunningTimeAbsent) {
  constexpr std::int64_t day = 86400;
  const wallTime now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 1};
  struct visitor {
    int joinedDaysAgo;
    std::optional<int> leftDaysAgo;
    bool removed;
  };
  struct scenario {
    const char* name;
    std::chrono::days wallShift;  // every stored wall time moved by this
    std::int64_t running;         // the world's stored running time, in days
    std::vector<visitor> visitors;
  };
  const std::vector<visitor> usual = {
      {31, 31, true},             // left 31 days ago
      {30, 30, true},             // 30 days to the second
      {40, 29, false},            // back 29 days ago
      {40, std::nullopt, false},  // online at the stop
      {31, 1, false},             // joined 31 days ago, online until a day ago
      {400, 400, true},
  };
  const std::vector<visitor> recent = {{1, 1, false}, {2, std::nullopt, false}, {5, 0, false}};
  const std::vector<scenario> scenarios = {
      {"a usual start", std::chrono::days{0}, 100, usual},
      {"a first start after the upgrade: all present at 0", std::chrono::days{0}, 0, {{2, 0, false}, {90, 0, false}}},
      {"the clock ran 400 days ahead", std::chrono::days{-400}, 100, recent},
      {"a restored backup, every time 40 days old", std::chrono::days{-40}, 100, recent},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    ASSERT_FALSE(db->exec("DELETE FROM characters"));
    ASSERT_FALSE(db->exec("DELETE FROM free_player_ids"));
    ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = ?", sc.running * day));
    std::string kept, gone;
    std::uint32_t id = 10;
    for (const visitor& v : sc.visitors) {
      store(id, formatDatabaseTime(now + sc.wallShift - std::chrono::days{v.joinedDaysAgo}));
      const std::int64_t present = (sc.running - v.leftDaysAgo.value_or(0)) * day;
      ASSERT_FALSE(db->exec("UPDATE players SET present_at = ? WHERE id = ?", present, id));
      (v.removed ? gone : kept) += std::to_string(id) + " ";
      ++id;
    }
    expire(2);
    EXPECT_EQ(freeIDs(), gone);
    std::string left;
    EXPECT_FALSE(db->forEach("SELECT id FROM characters ORDER BY id", [&](const statement& r) {
      std::int64_t i = 0;
      if (error err = r.scan(i)) return err;
      left += std::to_string(i) + " ";
      return error();
    }));
    EXPECT_EQ(left, kept);
  }
}

// One row must not set "now" for the whole world: a presence raises the
// stored running time only within the margin; one beyond it is reported
// (the furthest and how many) and marks the figure untrusted; a presence
// that is no whole number names its player.
TEST_F(PlayerIDs, APresenceFarAheadOfTheRunningTimeIsNotBelieved) {
  constexpr std::int64_t base = 100 * 86400;
  struct row {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> presences;  // SQL values
    std::int64_t seconds;
    bool trusted;
    std::size_t ahead;
    std::uint32_t worst;
    const char* error;
  };
  const std::string margin = std::to_string(base + presenceRunningTimeMarginSeconds);
  const std::vector<row> rows = {
      {"nobody was ever present", {}, base, true, 0, 0, nullptr},
      {"none ahead", {{10, std::to_string(base - 5)}}, base, true, 0, 0, nullptr},
      {"within the margin raises it",
       {{10, margin}, {11, "0"}},
       base + presenceRunningTimeMarginSeconds,
       true,
       0,
       0,
       nullptr},
      {"10^9 ahead and one just past the margin",
       {{10, "1000000000"}, {11, std::to_string(base + presenceRunningTimeMarginSeconds + 1)}, {12, "60"}},
       base,
       false,
       2,
       10,
       nullptr},
      {"text", {{10, "60"}, {13, "'soon'"}}, 0, true, 0, 0, "player 13 has a presence that is no whole number: soon"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(db->exec("DELETE FROM characters"));
    ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = ?", base));
    for (const auto& [id, value] : r.presences) {
      store(id);
      ASSERT_FALSE(db->exec(fmt::format("UPDATE players SET present_at = {} WHERE id = {}", value, id)));
    }
    auto t = readStoredRunningTime(*db);
    if (r.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->seconds, r.seconds);
    EXPECT_EQ(t->trusted, r.trusted);
    EXPECT_EQ(t->aheadCount, r.ahead);
    EXPECT_EQ(t->aheadPlayer, r.worst);
    if (r.worst != 0) {
      EXPECT_EQ(t->aheadSeconds, 1'000'000'000);
    }
  }
}

// Who is never expired however long absent, and what goes with one that is;
// a team member is listed (the world's expiry makes it leave its team); a
// default character of the login port that never joined goes once a later
// run has started, one that joined stays, one made in this run stays.
TEST_F(PlayerIDs, WhatExpiresWithACharacterAndWhatNeverExpires) {
  constexpr std::int64_t day = 86400;
  ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = ?", 100 * day));
  const std::string longAgo = "2020-01-01 00:00:00+00:00";
  store(10, longAgo);
  store(11, longAgo, true);  // has a password
  store(13);                 // never in the world, but no default character
  store(14, longAgo);        // in a team
  store(15, longAgo);
  store(16);  // a default character that never joined
  store(17);  // a default character that joined since
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = ? WHERE id IN (10, 11, 14, 15)", 31 * day));
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = ? WHERE id = 15", 2 * day));
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_FALSE(markUnjoinedDefaultCharacter(*tx, 16));
    ASSERT_FALSE(markUnjoinedDefaultCharacter(*tx, 17));
    ASSERT_FALSE(tx->commit());
  }
  // A start since: both were made in an earlier run; 18 in this one.
  ASSERT_FALSE(markEarlierRunsUnjoined(*db));
  store(18);
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_FALSE(markUnjoinedDefaultCharacter(*tx, 18));
    ASSERT_FALSE(tx->commit());
  }
  ASSERT_FALSE(recordLastConnected(*db, 17, wallTime{} + std::chrono::days{20000}, 99 * day));
  ASSERT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id) VALUES (1, 1, 14)"));
  ASSERT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (14, 1, 0)"));
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (501, 0, 1, 1, 1)"));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (501, 10, 64)"));
  ASSERT_FALSE(
      db->exec("INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, "
               "playfield, message) VALUES (17, '', 'tell', 10, '', 17, '', 0, 'a')"));
  auto listed = absentPasswordlessPlayers(*db, 70 * day, 10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::uint32_t>{16, 15, 10, 14}));  // never joined, then the longest absent
  // The departure the world's expiry commits with 14's removal.
  ASSERT_FALSE(db->exec("DELETE FROM teams"));
  EXPECT_EQ(expire(1), 4u);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id IN (10, 14, 15, 16)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id IN (11, 13, 17, 18)"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 501"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_history"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM unjoined_default_characters"), 1);
  EXPECT_EQ(count("SELECT id FROM unjoined_default_characters"), 18);
  EXPECT_EQ(freeIDs(), "10 14 15 16 ");
  // The ids are handed out again, lowest first.
  auto again = take(playerIDUse::passwordless);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 10u);
}

}  // namespace
}  // namespace qv
