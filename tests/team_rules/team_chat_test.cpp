// Team changes on the chat side: persons move between Team channels once per
// revision, and their connected clients are told with the exact packets.
#include "team_rules/team_chat.hpp"

#include "support/scripted_conn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qv {
namespace {

using teamChatBytes = std::vector<std::uint8_t>;

teamChatBytes teamChatJoin(std::uint32_t team) {
  return {0x00,
          0x3C,
          0x00,
          0x11,
          0x02,
          static_cast<std::uint8_t>(team >> 24),
          static_cast<std::uint8_t>(team >> 16),
          static_cast<std::uint8_t>(team >> 8),
          static_cast<std::uint8_t>(team),
          0x00,
          0x04,
          'T',
          'e',
          'a',
          'm',
          0,
          0,
          0,
          0,
          0,
          0};
}
teamChatBytes teamChatLeave(std::uint32_t team) {
  return {0x00,
          0x3D,
          0x00,
          0x05,
          0x02,
          static_cast<std::uint8_t>(team >> 24),
          static_cast<std::uint8_t>(team >> 16),
          static_cast<std::uint8_t>(team >> 8),
          static_cast<std::uint8_t>(team)};
}

teamRef teamChatTeam(std::uint32_t id, std::uint64_t revision, std::vector<std::uint32_t> members) {
  auto t = std::make_shared<playerTeam>();
  t->id = id;
  t->revision = revision;
  t->leader = members.front();
  t->members = std::move(members);
  return t;
}

struct TeamChat : ::testing::Test {
  chatState state;

  void SetUp() override {
    // 1, 2 and 3 are connected; 4 has a person but no chat connection.
    for (std::uint32_t id : {1u, 2u, 3u, 4u}) {
      chatPerson p;
      p.id = id;
      p.name = "p" + std::to_string(id);
      state.people[id] = std::move(p);
    }
    for (std::uint32_t id : {1u, 2u, 3u}) {
      auto c = std::make_shared<chatClient>();
      c->conn = std::make_shared<testing::scriptedConn>(std::vector<teamChatBytes>{}, "10.0.0.1");
      c->id = id;
      state.clients[id] = std::move(c);
    }
  }
  teamChatBytes take(std::uint32_t id) {
    auto& conn = static_cast<testing::scriptedConn&>(*state.clients.at(id)->conn);
    const teamChatBytes all = conn.written();
    teamChatBytes fresh(all.begin() + static_cast<std::ptrdiff_t>(seen[id]), all.end());
    seen[id] = all.size();
    return fresh;
  }
  void apply(teamRef previous, teamRef updated, std::uint64_t revision) {
    chatTeamChange change(std::move(previous), std::move(updated), revision);
    EXPECT_FALSE(change.execute(state));
  }
  std::map<std::uint32_t, std::size_t> seen;
};

TEST_F(TeamChat, FormingLeavingAndDisbandingMoveEachClientOnce) {
  const teamRef formed = teamChatTeam(0x0102, 10, {1, 2});
  apply(nullptr, formed, 10);
  EXPECT_EQ(take(1), teamChatJoin(0x0102));
  EXPECT_EQ(take(2), teamChatJoin(0x0102));
  EXPECT_TRUE(take(3).empty());
  EXPECT_EQ(state.people[1].team, 0x0102u);
  EXPECT_EQ(state.clients[2]->teamID, 0x0102u);

  // 3 and the unconnected 4 join: only the newcomers' clients hear of it.
  const teamRef four = teamChatTeam(0x0102, 11, {1, 2, 3, 4});
  apply(formed, four, 11);
  EXPECT_TRUE(take(1).empty());
  EXPECT_TRUE(take(2).empty());
  EXPECT_EQ(take(3), teamChatJoin(0x0102));
  EXPECT_EQ(state.people[4].team, 0x0102u);
  EXPECT_EQ(state.people[4].revision, 11u);

  // 1 leaves: it alone leaves the channel.
  const teamRef three = teamChatTeam(0x0102, 12, {2, 3, 4});
  apply(four, three, 12);
  EXPECT_EQ(take(1), teamChatLeave(0x0102));
  EXPECT_TRUE(take(2).empty());
  EXPECT_EQ(state.people[1].team, 0u);
  EXPECT_EQ(state.clients[1]->teamID, 0u);

  // Disbanded: every remaining member leaves.
  apply(three, nullptr, 13);
  EXPECT_EQ(take(2), teamChatLeave(0x0102));
  EXPECT_EQ(take(3), teamChatLeave(0x0102));
  EXPECT_EQ(state.people[4].team, 0u);
  EXPECT_EQ(state.people[4].revision, 13u);
}

TEST_F(TeamChat, LateOrRepeatedChangesAreIgnoredPerPerson) {
  const teamRef pair = teamChatTeam(7, 20, {1, 2});
  apply(nullptr, pair, 20);
  (void)take(1);
  (void)take(2);

  // The same change again, then an older one that would undo it.
  apply(nullptr, pair, 20);
  apply(pair, nullptr, 19);
  EXPECT_TRUE(take(1).empty());
  EXPECT_TRUE(take(2).empty());
  EXPECT_EQ(state.people[1].team, 7u);
  EXPECT_EQ(state.people[2].revision, 20u);

  // A person who already saw a newer change is skipped while an older
  // person of the same change moves.
  state.people[2].revision = 30;
  apply(pair, nullptr, 25);
  EXPECT_EQ(take(1), teamChatLeave(7));
  EXPECT_TRUE(take(2).empty());
  EXPECT_EQ(state.people[2].team, 7u);
}

TEST_F(TeamChat, MembersWithoutAChatPersonAreSkipped) {
  apply(nullptr, teamChatTeam(9, 5, {1, 99}), 5);
  EXPECT_EQ(take(1), teamChatJoin(9));
  EXPECT_FALSE(state.people.contains(99));
}

}  // namespace
}  // namespace qv
