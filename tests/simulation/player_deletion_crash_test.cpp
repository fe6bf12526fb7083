// Deletions of team members killed mid-flight: a child process deletes 50
// players (in teams, with buddies, history and items) one after another
// through the world operation, chat and the directory of teams, and is killed
// with SIGKILL at random moments, again and again on the same database. After
// each kill every player is either whole or wholly gone, every reported
// deletion is gone, and every stored team is the set of its original members
// that remain, with a member leading.
#include "simulation/player_deletion_operation.hpp"

#include "chat/chat_runtime.hpp"
#include "simulation/world_directory.hpp"
#include "teams/team_directory.hpp"
#include "teams/teams.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"

#include "../database/test_child.hpp"
#include "../database/world_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace qv {
namespace {

constexpr std::uint32_t doomedPlayers = 50;
constexpr const char* deletionCrashDirVariable = "QV_DELETION_CRASH_DIR";
constexpr const char* deletionCrashFdVariable = "QV_DELETION_CRASH_FD";

// The teams as seeded: players in groups of 2, 3, 4, 5, 6, 2, ... (the last
// group takes what is left, at least 2).
std::vector<std::vector<std::uint32_t>> deletionCrashGroups() {
  std::vector<std::vector<std::uint32_t>> groups;
  std::uint32_t next = 1;
  for (std::size_t size = 2; next <= doomedPlayers; size = size == 6 ? 2 : size + 1) {
    std::vector<std::uint32_t> g;
    for (std::size_t i = 0; i < size && next <= doomedPlayers; ++i) g.push_back(next++);
    if (g.size() < 2) {
      groups.back().insert(groups.back().end(), g.begin(), g.end());
    } else {
      groups.push_back(std::move(g));
    }
  }
  return groups;
}
std::uint32_t deletionCrashNext(std::uint32_t p) { return p % doomedPlayers + 1; }
std::vector<std::uint32_t> deletionCrashBuddies(std::uint32_t p) {
  return {deletionCrashNext(p), (p + 6) % doomedPlayers + 1};
}

error openDeletionCrashWorld(worldDatabase& world, const std::string& dir) {
  auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  if (!tree) return tree.error();
  openDatabaseOptions o;
  o.migrations = *tree;
  o.dataDir = dir + "/data";
  auto opened = openDatabase(world, o);
  return opened ? error{} : opened.error();
}

// The child: loads the players that remain into one zone, starts the world
// (with chat and the directory of teams) and deletes them in id order,
// reporting each deletion once it answered, until killed.
TEST(PlayerDeletionCrashChild, Run) {
  const char* dir = std::getenv(deletionCrashDirVariable);
  const char* fd = std::getenv(deletionCrashFdVariable);
  if (!dir || !fd) GTEST_SKIP() << "run by PlayerDeletionCrash.EveryPlayerIsWholeOrGoneAndEveryTeamValid";
  const int out = std::atoi(fd);
  worldDatabase world;
  if (error err = openDeletionCrashWorld(world, dir)) {
    fmt::print(stderr, "child start: {}\n", err.message());
    std::_Exit(3);
  }
  server game;
  game.db = world.db;
  game.databaseWriter = world.writer;
  std::vector<std::uint32_t> remaining;
  if (error err = world.db->forEach("SELECT p.id, c.name FROM players p JOIN characters c ON c.id = p.id ORDER BY p.id",
                                    [&](const statement& row) -> error {
                                      auto c = std::make_shared<character>();
                                      c->id = static_cast<std::uint32_t>(row.int64(0));
                                      c->name = row.text(1);
                                      c->playfield = 4001;
                                      c->health = 50;
                                      game.characters[c->id] = c;
                                      remaining.push_back(c->id);
                                      return {};
                                    })) {
    std::_Exit(4);
  }
  if (loadTeams(game)) std::_Exit(5);
  worldPartition parts;
  parts[4001] = newZone(game, 0, {}, 0, {});
  parts[4001]->characters = game.characters;
  auto rt = newWorldRuntime(game, std::move(parts), {});
  if (!rt) std::_Exit(6);
  for (const std::uint32_t id : remaining) {
    if (error err = deletePlayerOperation(**rt, id)) {
      fmt::print(stderr, "child deletion of {}: {}\n", id, err.message());
      std::_Exit(7);
    }
    const std::string line = fmt::format("{}\n", id);
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(8);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

struct PlayerDeletionCrash : tempDirTest {
  // Seeds the 50 players with their teams, two items each, two buddies each
  // and two history lines each (one owned by the player, one by the next
  // player, both sent by the player to the next).
  void seed() {
    worldDatabase world;
    ASSERT_FALSE(openDeletionCrashWorld(world, dir.string()));
    database& db = *world.db;
    for (std::uint32_t p = 1; p <= doomedPlayers; ++p) {
      ASSERT_FALSE(
          db.exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, 4001)", p, fmt::format("P{}", p)));
      ASSERT_FALSE(db.exec("INSERT INTO players (id) VALUES (?)", p));
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint32_t item = 2 * p - 1 + k;
        ASSERT_FALSE(
            db.exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, 51022, 300003, 1, 1)", item));
        ASSERT_FALSE(
            db.exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, ?)", item, p, 64 + k));
      }
    }
    for (std::uint32_t p = 1; p <= doomedPlayers; ++p) {
      for (const std::uint32_t b : deletionCrashBuddies(p))
        ASSERT_FALSE(db.exec("INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (?, ?, X'01')", p, b));
      const std::uint32_t q = deletionCrashNext(p);
      for (const std::uint32_t owner : {p, q})
        ASSERT_FALSE(
            db.exec("INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, "
                    "playfield, message) VALUES (?, '2026-01-01T00:00:00Z', 'Tell', ?, 's', ?, 'r', 4001, 'hi')",
                    owner, p, q));
    }
    std::uint32_t team = 0;
    for (const auto& group : deletionCrashGroups()) {
      ++team;
      ASSERT_FALSE(db.exec("INSERT INTO teams (id, revision, leader_id) VALUES (?, 1, ?)", team, group.front()));
      for (std::size_t i = 0; i < group.size(); ++i)
        ASSERT_FALSE(db.exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, ?)", group[i], team,
                             static_cast<std::int64_t>(i)));
    }
    ASSERT_FALSE(db.exec("UPDATE world SET team_revision = 1, last_item_id = ? WHERE id = 1", 2 * doomedPlayers));
    ASSERT_FALSE(closeDatabase(world));
  }

  // Checks the database after a kill; answers the players that remain.
  std::set<std::uint32_t> check(const std::set<std::uint32_t>& reported) {
    auto opened = database::open({.path = (dir / "data" / "world.sqlite").string()});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    database& db = **opened;
    const auto ids = [&](const std::string& sql) {
      std::multiset<std::uint32_t> out;
      EXPECT_FALSE(db.forEach(sql, [&](const statement& row) {
        out.insert(static_cast<std::uint32_t>(row.int64(0)));
        return error();
      })) << sql;
      return out;
    };
    const auto players = ids("SELECT id FROM players");
    const std::set<std::uint32_t> remaining(players.begin(), players.end());
    EXPECT_EQ(ids("SELECT id FROM characters"), players) << "a character and its player row go together";
    for (const std::uint32_t p : reported) EXPECT_FALSE(remaining.contains(p)) << "reported deletion " << p;

    // Items: a remaining player's two, placed on it; nobody else's.
    std::multiset<std::uint32_t> items, owners;
    for (const std::uint32_t p : remaining) {
      items.insert({2 * p - 1, 2 * p});
      owners.insert({p, p});
    }
    EXPECT_EQ(ids("SELECT id FROM items"), items);
    EXPECT_EQ(ids("SELECT player_id FROM item_locations"), owners);
    // Buddies and history between remaining players only, all of them.
    std::multiset<std::uint32_t> listing, sending;
    for (const std::uint32_t p : remaining) {
      for (const std::uint32_t b : deletionCrashBuddies(p))
        if (remaining.contains(b)) listing.insert(p);
      if (remaining.contains(deletionCrashNext(p))) sending.insert({p, p});
    }
    EXPECT_EQ(ids("SELECT player_id FROM buddies"), listing);
    EXPECT_EQ(ids("SELECT sender_id FROM chat_history"), sending);

    // Teams: each group's remaining members, when two or more remain, led by one of them.
    std::map<std::uint32_t, std::set<std::uint32_t>> rosters;
    std::map<std::uint32_t, std::uint32_t> leaders;
    EXPECT_FALSE(db.forEach("SELECT team_id, player_id, position FROM team_members", [&](const statement& row) {
      rosters[static_cast<std::uint32_t>(row.int64(0))].insert(static_cast<std::uint32_t>(row.int64(1)));
      return error();
    }));
    EXPECT_FALSE(db.forEach("SELECT id, leader_id FROM teams", [&](const statement& row) {
      leaders[static_cast<std::uint32_t>(row.int64(0))] = static_cast<std::uint32_t>(row.int64(1));
      return error();
    }));
    std::map<std::uint32_t, std::set<std::uint32_t>> expected;
    std::uint32_t team = 0;
    for (const auto& group : deletionCrashGroups()) {
      ++team;
      std::set<std::uint32_t> left;
      for (const std::uint32_t p : group)
        if (remaining.contains(p)) left.insert(p);
      if (left.size() >= 2) expected[team] = left;
    }
    EXPECT_EQ(rosters, expected);
    EXPECT_EQ(leaders.size(), expected.size()) << "every team has a roster";
    for (const auto& [id, leader] : leaders)
      EXPECT_TRUE(expected.contains(id) && expected[id].contains(leader)) << "team " << id << " led by " << leader;
    EXPECT_FALSE(db.close());
    return remaining;
  }
};

TEST_F(PlayerDeletionCrash, EveryPlayerIsWholeOrGoneAndEveryTeamValid) {
  seed();
  ASSERT_FALSE(HasFatalFailure());
  const unsigned seedValue = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seedValue));
  std::mt19937 rng(seedValue);
  std::set<std::uint32_t> reported;
  std::set<std::uint32_t> remaining;
  for (std::uint32_t p = 1; p <= doomedPlayers; ++p) remaining.insert(p);
  int rounds = 0;
  for (; rounds < 100 && !remaining.empty(); ++rounds) {
    SCOPED_TRACE(fmt::format("round {}", rounds));
    const killedTestChild child = runAndKillTestChild("PlayerDeletionCrashChild.Run",
                                                      {std::string(deletionCrashDirVariable) + "=" + dir.string()},
                                                      deletionCrashFdVariable, std::chrono::milliseconds(rng() % 120));
    EXPECT_TRUE(child.failure.empty()) << child.failure;
    for (const std::string& line : child.lines) reported.insert(static_cast<std::uint32_t>(std::stoul(line)));
    remaining = check(reported);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_TRUE(remaining.empty()) << remaining.size() << " players left after " << rounds << " rounds";
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace qv
