// Team changes with the real executable, each player with a world and a chat
// client: an invitation accepted founds a stored team and puts both chat
// clients in its Team channel; invitations to a player with a team, declines
// and an accept after the inviter reconnected are answered with their
// notices; a kick in a team of two disbands it. With a member in another
// zone: the leader leaves, the loot order is set, asked and announced again,
// and the remote member is kicked, each shown by that member's own zone.
#include "database/sql.hpp"
#include "e2e/social_e2e.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t anna = 5, bert = 6, cleo = 7, dora = 8, elke = 9;

std::string teamChatJoin(std::uint32_t team) {
  return std::string(1, '\x02') + be32(team) + std::string("\x00\x04", 2) + "Team" + std::string(6, '\0');
}
std::string teamChatLeave(std::uint32_t team) { return std::string(1, '\x02') + be32(team); }

struct TeamChangesE2E : socialE2E {
  void seed(bool remoteTeam) {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeTeamPlayer(*db, anna, "Anna", 950);
    storeTeamPlayer(*db, bert, "Bert", 950);
    storeTeamPlayer(*db, cleo, "Cleo", 705);  // another playfield, so another zone
    storeTeamPlayer(*db, dora, "Dora", 950);
    storeTeamPlayer(*db, elke, "Elke", 950);
    if (remoteTeam) storeTeam(*db, {anna, bert, cleo});
    ASSERT_FALSE(db->close());
  }
  // The next chat frame of a Team channel (join 60 or leave 61).
  chatTestFrame teamChannel(chatTestClient& c) { return nextChatFrame(c, "Team channel frame", isTeamChannelFrame); }
  void send(gameClient& c, std::uint32_t id, const socialWords& body) {
    std::string bytes;
    for (std::uint32_t w : body) bytes += be32(w);
    ASSERT_FALSE(c.send(gameFrame(socialCharacterActionMessage, id, bytes)));
  }
  // The next `n` team messages for `id`: character actions of teams as their
  // five words, the team side as {213, side}.
  std::vector<socialWords> team(gameClient& c, std::uint32_t id, std::size_t n) {
    return socialE2E::team(c, id, n, {21, 26, 32, 35, 127, 145});
  }
  // `leader` kicks `member` from their team of two: both are shown the team
  // disbanded, and the member is then told who kicked it.
  void kickDisbands(gameClient& leaderClient, std::uint32_t leader, gameClient& memberClient, std::uint32_t member) {
    send(leaderClient, leader, {22, 50000, member, 0, 0});
    const std::vector<socialWords> gone{{32, 50000, leader, 0, 0}, {32, 50000, member, 0, 0}, {213, 0}};
    EXPECT_EQ(team(leaderClient, leader, 3), gone);
    std::vector<socialWords> kicked = gone;
    kicked.push_back({21, 50000, leader, 0, 24});
    EXPECT_EQ(team(memberClient, member, 4), kicked);
  }
  std::int64_t stored(const std::string& sql) {
    auto db = openWorld();
    if (!db) return -1;
    auto n = db->queryValue<std::int64_t>(sql);
    EXPECT_TRUE(n) << n.error().message();
    EXPECT_FALSE(db->close());
    return n && *n ? **n : -1;
  }
};

TEST_F(TeamChangesE2E, InvitationsFoundATeamAndAKickDisbandsIt) {
  seed(false);
  start();
  gameClient a = inWorld(anna, "Anna");
  gameClient b = inWorld(bert, "Bert");
  gameClient d = inWorld(dora, "Dora");
  gameClient e = inWorld(elke, "Elke");
  chatTestClient chatA = chatAs(anna);
  chatTestClient chatB = chatAs(bert);

  send(a, anna, {26, 50000, bert, 0, 0});
  EXPECT_EQ(team(b, bert, 1), (std::vector<socialWords>{{26, 50000, anna, 0, 0}}));
  send(b, bert, {28, 50000, anna, 0, 1});
  const auto leaderA = team(a, anna, 2);
  const auto leaderB = team(b, bert, 2);
  ASSERT_EQ(leaderA.size(), 2u);
  ASSERT_EQ(leaderB.size(), 2u);
  const std::uint32_t id = leaderA[0][4];
  EXPECT_EQ(leaderA, (std::vector<socialWords>{{35, 50000, anna, 57001, id}, {213, 2}}));
  EXPECT_EQ(leaderB, leaderA);
  for (chatTestClient* c : {&chatA, &chatB}) {
    const chatTestFrame joined = teamChannel(*c);
    EXPECT_EQ(joined.type, 60);
    EXPECT_EQ(joined.body, teamChatJoin(id));
  }
  EXPECT_EQ(stored("SELECT count(*) FROM teams"), 1);
  EXPECT_EQ(stored("SELECT count(*) FROM team_members"), 2);
  EXPECT_EQ(stored("SELECT team_revision FROM world WHERE id=1"), 1);

  // Dora invites Anna, who has a team; Anna invites Dora, who declines.
  send(d, dora, {26, 50000, anna, 0, 0});
  EXPECT_EQ(team(d, dora, 1), (std::vector<socialWords>{{21, 50000, anna, 0, 18}}));
  send(a, anna, {26, 50000, dora, 0, 0});
  EXPECT_EQ(team(d, dora, 1), (std::vector<socialWords>{{26, 50000, anna, 0, 0}}));
  send(d, dora, {28, 50000, anna, 0, 0});
  EXPECT_EQ(team(a, anna, 1), (std::vector<socialWords>{{21, 50000, dora, 0, 20}}));

  // Elke invites Dora and reconnects before Dora accepts.
  send(e, elke, {26, 50000, dora, 0, 0});
  EXPECT_EQ(team(d, dora, 1), (std::vector<socialWords>{{26, 50000, elke, 0, 0}}));
  e.close();
  gameClient again = inWorld(elke, "Elke");
  send(d, dora, {28, 50000, elke, 0, 1});
  EXPECT_EQ(team(d, dora, 1), (std::vector<socialWords>{{21, 50000, elke, 0, 19}}));

  // A kick in a team of two disbands it.
  kickDisbands(a, anna, b, bert);
  for (chatTestClient* c : {&chatA, &chatB}) {
    const chatTestFrame left = teamChannel(*c);
    EXPECT_EQ(left.type, 61);
    EXPECT_EQ(left.body, teamChatLeave(id));
  }
  stop();
  EXPECT_EQ(stored("SELECT count(*) FROM teams"), 0);
  EXPECT_EQ(stored("SELECT count(*) FROM team_members"), 0);
  EXPECT_EQ(stored("SELECT team_revision FROM world WHERE id=1"), 2);
}

TEST_F(TeamChangesE2E, AMemberInAnotherZoneIsShownEveryChangeByItsOwnZone) {
  seed(true);
  start();
  gameClient a = inWorld(anna, "Anna");
  pastRoster(a, anna);
  gameClient b = inWorld(bert, "Bert");
  pastRoster(b, bert);
  gameClient c = inWorld(cleo, "Cleo");
  pastRoster(c, cleo);
  chatTestClient chatA = chatAs(anna);

  // The leader leaves: the first remaining member leads.
  send(a, anna, {24, 0, 0, 0, 0});
  EXPECT_EQ(team(a, anna, 2), (std::vector<socialWords>{{32, 50000, anna, 0, 0}, {213, 0}}));
  const std::vector<socialWords> stay{{32, 50000, anna, 0, 0}, {35, 50000, bert, 57001, 1}, {213, 2}};
  EXPECT_EQ(team(b, bert, 3), stay);
  EXPECT_EQ(team(c, cleo, 3), stay);
  const chatTestFrame left = teamChannel(chatA);
  EXPECT_EQ(left.type, 61);
  EXPECT_EQ(left.body, teamChatLeave(1));

  // The new leader sets alphabetical loot; a member's try is ignored; the
  // same order again is announced to all without a stored change.
  const std::vector<socialWords> alphabetical{{127, 0, 5, 0, 0}};
  send(b, bert, {127, 0, 5, 0, 0});
  EXPECT_EQ(team(b, bert, 1), alphabetical);
  EXPECT_EQ(team(c, cleo, 1), alphabetical);
  send(c, cleo, {127, 0, 3, 0, 0});
  send(b, bert, {127, 0, 5, 0, 0});
  EXPECT_EQ(team(b, bert, 1), alphabetical);
  EXPECT_EQ(team(c, cleo, 1), alphabetical);
  send(c, cleo, {145, 0, 0, 0, 0});
  EXPECT_EQ(team(c, cleo, 1), (std::vector<socialWords>{{145, 0, 0, 0, 5}}));

  // The remote member is kicked: the team of two is disbanded, and its own
  // zone tells it who kicked it after applying the change.
  kickDisbands(b, bert, c, cleo);
  stop();
  EXPECT_EQ(stored("SELECT count(*) FROM teams"), 0);
  EXPECT_EQ(stored("SELECT team_revision FROM world WHERE id=1"), 7) << "leave, loot order, kick";
}

}  // namespace
}  // namespace qv::testing
