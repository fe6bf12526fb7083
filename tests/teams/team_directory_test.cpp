// The directory of teams and its team tasks against a real world database
// and writer: order per team, foundings that race for one member, the world's
// team revision, stale and failing changes, disbanding and the stop.
#include "database/persistence.hpp"
#include "teams/team_directory.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct TeamDirectoryTest : worldTest {
  std::shared_ptr<teamDirectory> directory;

  void SetUp() override {
    worldTest::SetUp();
    for (std::uint32_t id = 1; id <= 12; ++id) {
      ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, "member" + std::to_string(id)));
      ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
    directory = newTeamDirectory(world.writer, {});
  }
  void TearDown() override {
    if (directory) stopTeamDirectory(*directory);
    directory.reset();
    worldTest::TearDown();
  }

  // Hands the operation over (so that operations sent one after another
  // arrive in that order) and answers the reply to wait on.
  reply<teamResult> hand(teamCommand command, std::shared_ptr<databaseWrite> additional = nullptr) {
    teamOperation op;
    op.command = command;
    op.additional = std::move(additional);
    reply<teamResult> answer = op.done;
    EXPECT_FALSE(directory->requests->send(teamDirectory::event(std::move(op))));
    return answer;
  }
  teamResult run(teamCommand command) { return hand(command).get(); }

  std::uint32_t found(std::uint32_t leader, std::uint32_t member) {
    const teamResult r = run({0, leader, 28, member, 0});
    EXPECT_TRUE(r.committed()) << r.err;
    return r.committed() && r.write->updated ? r.write->updated->id : 0;
  }
  std::int64_t worldRevision() { return count("SELECT team_revision FROM world WHERE id=1"); }
  std::vector<std::uint32_t> roster(std::uint32_t team) {
    std::vector<std::uint32_t> out;
    EXPECT_FALSE(db->forEach(
        "SELECT player_id FROM team_members WHERE team_id=? ORDER BY position",
        [&](const statement& row) {
          out.push_back(static_cast<std::uint32_t>(row.int64(0)));
          return error();
        },
        team));
    return out;
  }
};

TEST_F(TeamDirectoryTest, OperationsOnOneTeamRunInArrivalOrderAndEachRaisesTheRevisionByOne) {
  const std::uint32_t team = found(1, 2);
  ASSERT_NE(team, 0u);
  EXPECT_EQ(worldRevision(), 1);
  // The promote is decided on the value the add produced.
  auto add = hand({team, 1, 28, 3, 0});
  auto promote = hand({team, 1, 25, 3, 0});
  const teamResult added = add.get();
  const teamResult promoted = promote.get();
  ASSERT_TRUE(added.committed()) << added.err;
  ASSERT_TRUE(promoted.committed()) << promoted.err;
  EXPECT_EQ(added.write->revision, 2u);
  EXPECT_EQ(promoted.write->previous, added.write->updated);
  EXPECT_EQ(promoted.write->updated->leader, 3u);
  EXPECT_EQ(promoted.write->updated->revision, 3u);
  EXPECT_EQ(promoted.write->revision, 3u);
  EXPECT_EQ(worldRevision(), 3);
  EXPECT_EQ(count("SELECT revision FROM teams WHERE id=" + std::to_string(team)), 3);
  EXPECT_EQ(count("SELECT leader_id FROM teams WHERE id=" + std::to_string(team)), 3);
  EXPECT_EQ(roster(team), (std::vector<std::uint32_t>{1, 2, 3}));

  // A loot order the team has already: answered as applied, nothing stored.
  const teamResult same = run({team, 3, 127, 0, 0});
  EXPECT_TRUE(same.committed());
  EXPECT_EQ(same.write->updated, same.write->previous);
  EXPECT_EQ(worldRevision(), 3);
  // A refused command: no write, nothing stored.
  const teamResult refused = run({team, 2, 22, 1, 0});
  EXPECT_FALSE(refused.write);
  EXPECT_FALSE(refused.err);
  EXPECT_EQ(worldRevision(), 3);
}

TEST_F(TeamDirectoryTest, TwoFoundingsNamingTheSameMemberApplyOnlyOne) {
  auto first = hand({0, 1, 28, 5, 0});
  auto second = hand({0, 2, 28, 5, 0});
  const teamResult a = first.get(), b = second.get();
  EXPECT_FALSE(a.err);
  EXPECT_FALSE(b.err);
  ASSERT_TRUE(a.write && b.write);
  EXPECT_NE(a.write->applied, b.write->applied) << "exactly one founding is stored";
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members WHERE player_id=5"), 1);
  EXPECT_EQ(worldRevision(), 1) << "the refused founding consumed no revision";
  // The stored one is found by its id; the other task is gone.
  const teamResult& winner = a.write->applied ? a : b;
  const teamResult leave = run({winner.write->updated->id, 5, 24, 0, 0});
  EXPECT_TRUE(leave.committed());
  EXPECT_FALSE(leave.write->updated) << "a leave in a team of two disbands it";
}

TEST_F(TeamDirectoryTest, AStaleRevisionIsNotAppliedAndADisbandedTeamIsForgotten) {
  const std::uint32_t team = found(1, 2);
  ASSERT_NE(team, 0u);
  // Someone else changed the stored row: the directory's value is stale.
  ASSERT_FALSE(db->exec("UPDATE teams SET revision=revision+5 WHERE id=?", team));
  const teamResult stale = run({team, 1, 28, 3, 0});
  ASSERT_TRUE(stale.write);
  EXPECT_FALSE(stale.err);
  EXPECT_FALSE(stale.write->applied);
  EXPECT_EQ(worldRevision(), 1);
  EXPECT_EQ(roster(team), (std::vector<std::uint32_t>{1, 2}));
  ASSERT_FALSE(db->exec("UPDATE teams SET revision=1 WHERE id=?", team));

  // The disbanding is stored; an operation queued behind it is refused by the
  // decision, and a later one is answered at once without a write.
  auto disband = hand({team, 1, 22, 2, 0});
  auto queued = hand({team, 1, 127, 0, 1});
  const teamResult gone = disband.get();
  ASSERT_TRUE(gone.committed()) << gone.err;
  EXPECT_FALSE(gone.write->updated);
  const teamResult behind = queued.get();
  EXPECT_FALSE(behind.write);
  EXPECT_FALSE(behind.err);
  const teamResult after = run({team, 1, 127, 0, 1});
  EXPECT_FALSE(after.write);
  EXPECT_FALSE(after.err);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_members"), 0) << "the roster goes with the team";
  EXPECT_EQ(worldRevision(), 2);
}

TEST_F(TeamDirectoryTest, AFailedStoreRollsEverythingBackAndTheTeamKeepsItsValue) {
  const std::uint32_t team = found(1, 2);
  ASSERT_NE(team, 0u);
  // A further write in the same transaction that fails takes the change with it.
  auto failing = std::make_shared<databaseWriteFn>([](transaction&) { return error("the further write failed"); });
  const teamResult failed = hand({team, 1, 28, 3, 0}, failing).get();
  EXPECT_EQ(failed.err.message(), "the further write failed");
  EXPECT_FALSE(failed.committed());
  EXPECT_EQ(worldRevision(), 1);
  EXPECT_EQ(roster(team), (std::vector<std::uint32_t>{1, 2}));

  // A roster that differs from the team's value is refused with its count.
  ASSERT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (9, ?, 5)", team));
  const teamResult miscounted = run({team, 1, 28, 3, 0});
  EXPECT_EQ(miscounted.err.message(), "team " + std::to_string(team) + " roster deletion affected 3 rows");
  EXPECT_EQ(worldRevision(), 1);
  ASSERT_FALSE(db->exec("DELETE FROM team_members WHERE player_id=9"));

  // The team still works from the value it had.
  const teamResult added = run({team, 1, 28, 3, 0});
  ASSERT_TRUE(added.committed()) << added.err;
  EXPECT_EQ(added.write->updated->members, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(worldRevision(), 2);
}

// The write committed with a change is not kept by the change's answer: a
// player's deletion keeps the answer in its plan, which is that write.
TEST_F(TeamDirectoryTest, TheAnswerDoesNotKeepTheWriteCommittedWithTheChange) {
  const std::uint32_t team = found(1, 2);
  ASSERT_NE(team, 0u);
  for (const bool fails : {false, true}) {
    auto further = std::make_shared<databaseWriteFn>(
        [fails](transaction&) { return fails ? error("the further write failed") : error{}; });
    const std::weak_ptr<databaseWriteFn> kept = further;
    const teamResult r = hand({team, 1, 28, fails ? 4u : 3u, 0}, std::move(further)).get();
    EXPECT_EQ(r.committed(), !fails) << r.err;
    ASSERT_TRUE(r.write);
    EXPECT_FALSE(r.write->additional);
    EXPECT_TRUE(kept.expired()) << (fails ? "refused" : "committed");
  }
}

TEST_F(TeamDirectoryTest, AJoinStoresMissingPlayersFirst) {
  characterRecord fresh;
  fresh.Profile.ID = 40;
  fresh.Profile.Name = "Newcomer";
  teamOperation op;
  op.command = {0, 1, 28, 40, 0};
  op.players = {fresh};
  const teamResult r = runTeamOperation(*directory, std::move(op));
  ASSERT_TRUE(r.committed()) << r.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id=40"), 1);
  EXPECT_EQ(roster(r.write->updated->id), (std::vector<std::uint32_t>{1, 40}));
}

TEST_F(TeamDirectoryTest, LoadedTeamsAreFoundAndTheStopAnswersWhatIsInFlight) {
  const std::uint32_t team = found(1, 2);
  ASSERT_NE(team, 0u);
  stopTeamDirectory(*directory);
  EXPECT_EQ(runTeamOperation(*directory, {nullptr, {team, 1, 28, 3, 0}, {}, {}}).err, teamDirectoryClosed());

  // A directory over the stored team, stopped while operations are queued.
  directory =
      newTeamDirectory(world.writer, {{team, std::make_shared<const playerTeam>(playerTeam{team, 1, 1, 0, {1, 2}})}});
  std::vector<reply<teamResult>> answers;
  for (std::uint32_t member = 3; member <= 6; ++member) answers.push_back(hand({team, 1, 28, member, 0}));
  answers.push_back(hand({0, 7, 28, 8, 0}));
  stopTeamDirectory(*directory);
  EXPECT_TRUE(directory->done.closed());
  for (auto& answer : answers) {
    ASSERT_TRUE(answer.ready()) << "every operation is answered before the directory is done";
    EXPECT_TRUE(answer.get().committed());
  }
  EXPECT_EQ(roster(team), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(worldRevision(), 6);
}

TEST_F(TeamDirectoryTest, TeamsOfAServerStartsItsDirectoryOverItsCharacters) {
  server s;
  s.databaseWriter = world.writer;
  const std::uint32_t id = found(1, 2);
  const teamRef stored = std::make_shared<const playerTeam>(playerTeam{id, 1, 1, 0, {1, 2}});
  for (std::uint32_t member : {1u, 2u}) {
    auto c = std::make_shared<character>();
    c->id = member;
    c->team = stored;
    s.characters[member] = c;
  }
  const auto made = teams(s);
  ASSERT_TRUE(made);
  EXPECT_EQ(teams(s), made) << "kept once made";
  const teamResult promoted = runTeamOperation(*made, {nullptr, {id, 1, 25, 2, 0}, {}, {}});
  EXPECT_TRUE(promoted.committed()) << promoted.err;
  stopTeamDirectory(*made);
}

}  // namespace
}  // namespace qv
