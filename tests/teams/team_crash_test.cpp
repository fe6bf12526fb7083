// Team changes killed mid-flight: a child process runs a storm of team
// changes through the directory and is killed with SIGKILL; the stored
// teams it leaves behind still keep every team rule, and the world's team
// revision counts exactly the changes that were committed.
#include "teams/team_directory.hpp"

#include "../database/test_child.hpp"
#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qv {
namespace {

// The child test runs changes from eight threads through one directory on its own world database.
// Each thread books a committed result in the shared stormBook, raises the counter and then writes
// one byte to a pipe. The parent counts those bytes, kills the child at half of the target, reaps
// it, empties the pipe and only then opens the database itself. Because the byte follows the
// commit, the count is a lower bound for the stored revision.
constexpr std::uint32_t stormPlayers = 60;
constexpr int stormSenders = 8;
constexpr std::size_t stormChanges = 1000;
constexpr const char* stormDirVariable = "QV_TEAM_CRASH_DIR";
constexpr const char* stormFdVariable = "QV_TEAM_CRASH_FD";

// What the senders believe of the teams, from the committed results.
struct stormBook {
  std::mutex mu;
  std::map<std::uint32_t, teamRef> teams;     // by id
  std::map<std::uint32_t, std::uint32_t> of;  // player -> team

  // The whole previous roster is erased before the updated one is entered, so a player who left
  // simply isn't put back: {7, 9, 4} becoming {7, 4} drops 9. A founding has no previous value and
  // a disbanding no updated one.
  void apply(const teamWrite& w) {
    std::lock_guard lock(mu);
    if (w.previous) {
      for (std::uint32_t m : w.previous->members) of.erase(m);
      teams.erase(w.previous->id);
    }
    if (w.updated) {
      for (std::uint32_t m : w.updated->members) of[m] = w.updated->id;
      teams[w.updated->id] = w.updated;
    }
  }
  teamCommand pick(std::mt19937& rng) {
    std::lock_guard lock(mu);
    // Draws from 0 to n - 1, so adding 1 to any(stormPlayers) gives the ids 1 to 60. n must not be
    // 0, since n - 1 would wrap around.
    const auto any = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    const std::uint32_t actor = 1 + any(stormPlayers);
    std::uint32_t other = 1 + any(stormPlayers);
    const auto found = of.find(actor);
    // Results of one team may be booked out of order; a stale entry only
    // makes a command that the directory refuses.
    const auto known = found == of.end() ? teams.end() : teams.find(found->second);
    if (known == teams.end()) return {0, actor, 28, other, 0};
    // This refers into the map, so it holds only while the lock is kept.
    const teamRef& team = known->second;
    const std::uint32_t mate = team->members[any(static_cast<std::uint32_t>(team->members.size()))];
    // Kick, promote, loot order and add are sent in the leader's name, because the decision
    // refuses them from other members. The mate drawn may still be the leader, which is refused
    // too.
    switch (any(5)) {
      case 0:
        return {team->id, actor, 24, 0, 0};
      case 1:
        return {team->id, team->leader, 22, mate, 0};
      case 2:
        return {team->id, team->leader, 25, mate, 0};
      case 3:
        return {team->id, team->leader, 127, 0, any(3)};
      default:
        return {team->id, team->leader, 28, of.contains(other) ? 1 + any(stormPlayers) : other, 0};
    }
  }
};

// The child: senders run team changes until the parent kills the process,
// reporting one byte for every change that consumed a revision.
TEST(TeamStormChild, Run) {
  const char* dir = std::getenv(stormDirVariable);
  const char* fd = std::getenv(stormFdVariable);
  // A plain run of the suite sets neither variable and must not enter the endless loop below.
  if (!dir || !fd) GTEST_SKIP() << "run by AKillDuringTeamChangesLeavesSoundTeams";
  const int out = std::atoi(fd);
  worldDatabase world;
  openDatabaseOptions o;
  o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
  o.dataDir = std::string(dir) + "/data";
  ASSERT_TRUE(openDatabase(world, o));
  for (std::uint32_t id = 1; id <= stormPlayers; ++id) {
    ASSERT_FALSE(world.db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, "storm" + std::to_string(id)));
    ASSERT_FALSE(world.db->exec("INSERT INTO players (id) VALUES (?)", id));
  }
  auto directory = newTeamDirectory(world.writer, {});
  stormBook book;
  std::atomic<std::size_t> committed{0};
  std::vector<std::jthread> storm;
  for (int t = 0; t < stormSenders; ++t)
    storm.emplace_back([&, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t) + 1);
      // Checked before a change and counted after it, so the eight senders can overshoot the
      // target, to 1007 at most.
      while (committed.load() < stormChanges) {
        const teamResult r = runTeamOperation(*directory, {nullptr, book.pick(rng), {}, {}});
        // Ends the whole process from this thread. The parent then sees an exit code instead of
        // SIGKILL and fails.
        if (r.err) std::_Exit(3);
        // A refused change and one that left the team as it was consume no revision, so neither
        // may be reported.
        if (!r.committed() || r.write->previous == r.write->updated) continue;
        book.apply(*r.write);
        ++committed;
        const char one = 1;
        if (::write(out, &one, 1) != 1) std::_Exit(4);
      }
    });
  // Returning would join the senders and end the child normally, while the parent expects it to
  // die by the signal.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

struct TeamCrash : tempDirTest {};

TEST_F(TeamCrash, AKillDuringTeamChangesLeavesSoundTeams) {
  int fds[2];
  // pipe() leaves close-on-exec off, so the write end can be handed to the child by its number.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child =
      spawnTestChild("TeamStormChild.Run", {std::string(stormDirVariable) + "=" + dir.string(),
                                            std::string(stormFdVariable) + "=" + std::to_string(fds[1])});
  ASSERT_GT(child, 0);
  ::close(fds[1]);
  std::size_t answered = 0;
  // Answers false alike for a timeout, an error and the end of the pipe. One read may take many
  // answers at once.
  const auto drain = [&](int timeoutMS) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMS) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    answered += static_cast<std::size_t>(n);
    return true;
  };
  // Killed halfway through the changes (bounded in time).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < stormChanges / 2 && std::chrono::steady_clock::now() < deadline)
    if (!drain(1000) && ::waitpid(child, nullptr, WNOHANG) == child) break;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
  // Bytes written before the kill outlive the writer and must be counted before the comparison.
  while (drain(0)) {
  }
  ::close(fds[0]);
  ASSERT_GT(answered, 50u) << "the storm never got going";

  auto opened = database::open({.path = (dir / "data" / "world.sqlite").string()});
  ASSERT_TRUE(opened) << opened.error();
  database& db = **opened;
  const auto revision = db.queryValue<std::int64_t>("SELECT team_revision FROM world WHERE id=1");
  ASSERT_TRUE(revision && *revision);
  // Every answered change is stored; at most one per sender was committed
  // without its answer reaching the parent.
  EXPECT_GE(static_cast<std::size_t>(**revision), answered);
  // With 500 answers the revision may be anything from 500 to 508.
  EXPECT_LE(static_cast<std::size_t>(**revision), answered + stormSenders);

  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> rosters;  // team -> (position, player)
  std::map<std::uint32_t, std::uint32_t> leaders;
  ASSERT_FALSE(db.forEach("SELECT id, leader_id, revision FROM teams", [&](const statement& row) {
    leaders[static_cast<std::uint32_t>(row.int64(0))] = static_cast<std::uint32_t>(row.int64(1));
    EXPECT_LE(row.int64(2), **revision);
    return error();
  }));
  std::set<std::uint32_t> seen;
  ASSERT_FALSE(db.forEach("SELECT team_id, position, player_id FROM team_members", [&](const statement& row) {
    const auto player = static_cast<std::uint32_t>(row.int64(2));
    EXPECT_TRUE(seen.insert(player).second) << "player " << player << " is in two teams";
    rosters[static_cast<std::uint32_t>(row.int64(0))].emplace_back(static_cast<std::uint32_t>(row.int64(1)), player);
    return error();
  }));
  // Compared before the loop, because rosters[team] adds an empty entry for a team without
  // members.
  EXPECT_EQ(rosters.size(), leaders.size()) << "every team has a roster";
  for (const auto& [team, leader] : leaders) {
    const auto& members = rosters[team];
    EXPECT_GE(members.size(), 2u) << "team " << team;
    EXPECT_LE(members.size(), 6u) << "team " << team;
    bool led = false;
    std::set<std::uint32_t> positions;
    for (const auto& [position, player] : members) {
      led = led || player == leader;
      positions.insert(position);
    }
    EXPECT_TRUE(led) << "team " << team << " is led by a member";
    EXPECT_EQ(positions.size(), members.size());
    // Together with the distinct count this proves the positions have no gap: three members must
    // hold 0, 1 and 2, while 0, 1 and 3 fail since 3 is not 2.
    EXPECT_EQ(positions.empty() ? 0u : *positions.rbegin(), members.size() - 1) << "positions run from 0";
  }
  EXPECT_FALSE(db.close());
}

}  // namespace
}  // namespace qv
