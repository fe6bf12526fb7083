// The decision on a team change: which commands are refused, what the new
// team looks like, and that the current value is never touched.
#include "teams/teams.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// Hands prepare a command and a current team and compares the change it answers with the expected
// one, with no database or directory involved. A command lists the team id, the actor, the action,
// the target and the loot order. An empty answer is a refusal, a write without an updated value is
// a disbanding, and a write already marked as applied leaves nothing to store. Existing teams come
// from this helper as shared constant values with id 40 and revision 12.
teamRef rulesTeam(std::vector<std::uint32_t> members, std::uint32_t leader, std::uint32_t lootOrder = 0) {
  return std::make_shared<const playerTeam>(
      playerTeam{.id = 40, .revision = 12, .leader = leader, .lootOrder = lootOrder, .members = std::move(members)});
}

// For a disbanding only the flag is checked; the other fields then count for nothing.
struct outcome {
  bool disbanded = false;  // no updated value
  std::vector<std::uint32_t> members;
  std::uint32_t leader = 0;
  std::uint32_t lootOrder = 0;
};

struct ruleCase {
  std::string name;
  teamRef current;
  teamCommand command;
  std::optional<outcome> expected;  // none: refused
};

TEST(TeamRules, DecisionsOnAnExistingTeam) {
  // The roster is deliberately not in id order: when 7 leaves, 9 must lead as the first remaining
  // member, where a sorted roster would give 4.
  const auto trio = rulesTeam({7, 9, 4}, 7);
  const auto pair = rulesTeam({7, 9}, 7);
  const auto six = rulesTeam({1, 2, 3, 4, 5, 6}, 1);
  const std::vector<ruleCase> cases{
      {"the leader leaves: the first remaining member leads", trio, {40, 7, 24, 0, 0}, outcome{false, {9, 4}, 9, 0}},
      {"a member leaves: the leader stays", trio, {40, 9, 24, 0, 0}, outcome{false, {7, 4}, 7, 0}},
      {"a leave in a team of two disbands it", pair, {40, 9, 24, 0, 0}, outcome{true, {}, 0, 0}},
      {"the leader's leave in a team of two disbands it", pair, {40, 7, 24, 0, 0}, outcome{true, {}, 0, 0}},
      {"a kick in a team of two disbands it", pair, {40, 7, 22, 9, 0}, outcome{true, {}, 0, 0}},
      {"a kick keeps the order of the others", trio, {40, 7, 22, 9, 0}, outcome{false, {7, 4}, 7, 0}},
      {"a kick by a member who does not lead", trio, {40, 9, 22, 4, 0}, std::nullopt},
      {"the leader kicks itself", trio, {40, 7, 22, 7, 0}, std::nullopt},
      {"a kick of an outsider", trio, {40, 7, 22, 5, 0}, std::nullopt},
      {"a promote", trio, {40, 7, 25, 4, 0}, outcome{false, {7, 9, 4}, 4, 0}},
      {"a promote by a member who does not lead", trio, {40, 9, 25, 4, 0}, std::nullopt},
      {"the leader promotes itself", trio, {40, 7, 25, 7, 0}, std::nullopt},
      {"a promote of an outsider", trio, {40, 7, 25, 5, 0}, std::nullopt},
      {"an add goes to the end", trio, {40, 7, 28, 5, 0}, outcome{false, {7, 9, 4, 5}, 7, 0}},
      {"an add to a team of six", six, {40, 1, 28, 7, 0}, std::nullopt},
      {"an add of a member", trio, {40, 7, 28, 4, 0}, std::nullopt},
      {"an add by a member who does not lead", trio, {40, 9, 28, 5, 0}, std::nullopt},
      {"a loot order", trio, {40, 7, 127, 0, 2}, outcome{false, {7, 9, 4}, 7, 2}},
      {"loot order 3", trio, {40, 7, 127, 0, 3}, std::nullopt},
      {"a loot order by a member who does not lead", trio, {40, 9, 127, 0, 1}, std::nullopt},
      {"an actor outside the team", trio, {40, 5, 24, 0, 0}, std::nullopt},
      {"an unknown action", trio, {40, 7, 26, 9, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the value, since comparing pointers afterwards would not reveal a change made in
    // place.
    const playerTeam before = *c.current;
    const auto write = prepare(c.command, c.current);
    EXPECT_EQ(*c.current, before) << "the current value is left as it was";
    if (!c.expected) {
      EXPECT_FALSE(write);
      continue;
    }
    ASSERT_TRUE(write);
    EXPECT_EQ(write->previous, c.current);
    // The decision stores nothing, so the write still carries no revision and is not marked as
    // applied.
    EXPECT_FALSE(write->applied);
    EXPECT_EQ(write->revision, 0u);
    EXPECT_TRUE(write->players.empty());
    if (c.expected->disbanded) {
      EXPECT_FALSE(write->updated);
      // There is no updated value to look into after a disbanding.
      continue;
    }
    ASSERT_TRUE(write->updated);
    // Compares the pointers, not the contents: whoever still holds the old value keeps seeing the
    // old team.
    EXPECT_NE(write->updated, c.current) << "a change builds a new value";
    EXPECT_EQ(write->updated->id, 40u) << "the team keeps its id";
    EXPECT_EQ(write->updated->members, c.expected->members);
    EXPECT_EQ(write->updated->leader, c.expected->leader);
    EXPECT_EQ(write->updated->lootOrder, c.expected->lootOrder);
  }
}

TEST(TeamRules, TheLootOrderTheTeamHasNeedsNoStoring) {
  const auto team = rulesTeam({7, 9}, 7, 1);
  const auto write = prepare({40, 7, 127, 0, 1}, team);
  ASSERT_TRUE(write);
  // Marked as applied although nothing was stored, so a caller sees success; the revision is the
  // 12 the team already had.
  EXPECT_TRUE(write->applied);
  EXPECT_EQ(write->previous, team);
  EXPECT_EQ(write->updated, team);
  EXPECT_EQ(write->revision, 12u) << "no revision is consumed";
}

TEST(TeamRules, DecisionsWithoutATeam) {
  const auto founded = prepare({0, 7, 28, 9, 0}, nullptr);
  ASSERT_TRUE(founded);
  EXPECT_FALSE(founded->previous);
  ASSERT_TRUE(founded->updated);
  // Id and revision stay 0 in the decision; a founding gets its real id when it is stored. The
  // founder leads and stands first in the roster.
  EXPECT_EQ(*founded->updated, (playerTeam{.id = 0, .revision = 0, .leader = 7, .lootOrder = 0, .members = {7, 9}}));
  EXPECT_FALSE(founded->applied);

  // The first case differs from the founding above only in its team id, 40 instead of 0: a late
  // command for a disbanded team must not found a new one.
  const std::vector<std::pair<std::string, teamCommand>> refused{
      {"a join naming a team that is gone", {40, 7, 28, 9, 0}},
      {"a join of oneself", {0, 7, 28, 7, 0}},
      {"a leave", {0, 7, 24, 0, 0}},
      {"a kick", {0, 7, 22, 9, 0}},
      {"a promote", {0, 7, 25, 9, 0}},
      {"a loot order", {0, 7, 127, 0, 1}},
  };
  for (const auto& [name, command] : refused) EXPECT_FALSE(prepare(command, nullptr)) << name;
}

}  // namespace
}  // namespace qv
