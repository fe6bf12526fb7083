// Team actions of players in one zone against a real world database, writer
// and directory of teams: invitations and their answers, leaving, kicking,
// the loot order, and a change reaching members late or twice.
#include "team_rules/team_actions.hpp"

#include "../database/world_fixture.hpp"
#include "items/gear_content.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "session/player_deletion.hpp"
#include "support/test_zone.hpp"
#include "team_rules/team_changes.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/team_directory.hpp"
#include "world/character_stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using words = std::vector<std::uint32_t>;

// What a client was sent, one line per team message: a character action as
// its five words, a member message as {member message, member}, the side as
// {213, side}, a resource message as {resource message, mate}.
std::vector<words> teamLines(const std::vector<std::vector<std::uint8_t>>& packets) {
  // Messages of other types are dropped and the rest keep their order, so expectations compare
  // team traffic without caring what else the zone sends.
  std::vector<words> out;
  for (const auto& p : packets) {
    const std::uint32_t type = getU32(p, messageTypeOffset);
    const auto word = [&](std::size_t i) { return getU32(p, messageHeaderSize + 4 * i); };
    // Each character action is kept, not just the team ones, so an unexpected action of another
    // kind makes an expectation fail too.
    if (type == characterActionMessage) {
      out.push_back({word(0), word(1), word(2), word(3), word(4)});
    } else if (type == teamMemberMessage || type == teamResourceMessage) {
      // Word 1 is the instance half of the member's identity; word 0, its type, is left out here.
      out.push_back({type, word(1)});
    } else if (type == characterStatMessage && word(0) == teamSideStat) {
      out.push_back({teamSideStat, word(1)});
    }
  }
  return out;
}

// Joins a world database and writer from `worldTest` with the characters and scripted connections
// of `testZone`. Tests act through `act`, then read what each client was sent with `take` and what
// was stored with `revision` and `count`.
struct TeamActionsTest : worldTest, testing::testZone {
  gear::content g;

  void SetUp() override {
    // Runs first because `db` and `world.writer` are handed to the zone below.
    worldTest::SetUp();
    worldServices services;
    services.db = db;
    services.databaseWriter = world.writer;
    statContent t;
    // Both the stat tables and the zone services keep a pointer into `g.tables`, so `g` has to
    // outlive the zone. It is a member of the fixture, and TearDown drops the zone before that.
    t.records = &g.tables;
    services.statTables = std::make_shared<const statContent>(t);
    services.content = &g.tables;
    zone = makeZone(services);
  }
  void TearDown() override {
    // The directory is stopped while the zone still holds it, then the zone goes, and the world
    // fixture goes last because the zone was built on its database and writer.
    if (zone->teamService) stopTeamDirectory(*zone->teamService);
    zone.reset();
    worldTest::TearDown();
  }

  // A ready player on `playfield`.
  character& add(std::uint32_t id, std::string name, std::uint32_t playfield = 100) {
    character& c = addCharacter(id, playfield);
    c.name = std::move(name);
    // Side 2 sits in the bits from 9 up and breed 1 in the bits from 4 up, which gives 1040. Teams
    // of these players therefore show side 2.
    c.appearance = static_cast<std::uint16_t>(2 << 9 | 1 << 4);
    // Must not be zero: a player with health 0 counts as dead and can neither invite nor be
    // invited.
    c.health = 300;
    c.nano = 100;
    c.level = 5;
    c.inventory = box<playerInventory>::of();
    connect(id);
    return c;
  }
  std::vector<std::uint8_t> action(std::uint32_t actor, std::uint32_t code, std::uint32_t target = 0,
                                   std::uint32_t flag = 0, std::uint32_t type = characterIdentity) {
    // Builds the nine words, 36 bytes, of a client's team action. `target` is also the slot for
    // the loot order word: `act(1, teamLootOrderAction, 5)` puts 5 there, with a zero identity
    // type before it.
    packetWriter w;
    for (std::uint32_t v :
         {characterActionMessage, characterIdentity, actor, 0u, code,
          code == teamLeaveAction || code == teamLootOrderAction || code == teamLootOrderQueryAction ? 0u : type,
          target, 0u, flag})
      w.u32(v);
    const auto written = w.written();
    return {written.begin(), written.end()};
  }
  // Sends from the actor's current client with the actor's own identity. No error means only that
  // the action was well formed: refused and ignored actions return none either, so tests must
  // check packets, teams or the revision as well.
  error act(std::uint32_t actor, std::uint32_t code, std::uint32_t target = 0, std::uint32_t flag = 0) {
    return handleTeamAction(*zone, zone->clients.at(actor), action(actor, code, target, flag));
  }
  // Returns the team lines sent since the last call for this player. `received` gives the whole
  // history of the connection, and `seen` remembers how much of it was already read.
  std::vector<words> take(std::uint32_t id) {
    const auto all = received(id);
    std::vector<std::vector<std::uint8_t>> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen[id]), all.end());
    seen[id] = all.size();
    return teamLines(fresh);
  }
  void forget() {
    // Reads and discards what is new on each connection, so the next `take` starts after the
    // set-up traffic.
    for (const auto& [id, conn] : conns) take(id);
  }
  // Invites and accepts: `invitee` joins the team of `leader`.
  void bring(std::uint32_t leader, std::uint32_t invitee) {
    ASSERT_FALSE(act(leader, teamInviteAction, invitee));
    // Flag 1 accepts and flag 0 declines.
    ASSERT_FALSE(act(invitee, teamAnswerAction, leader, 1));
    // A failed assertion in this helper ends only the helper; the calling test runs on, so its
    // later lines may fail as well.
    ASSERT_TRUE(player(invitee).team) << invitee << " did not join";
    forget();
  }
  // The counter in the world row rises when a team change is stored: founding a first team makes
  // it 1 and disbanding that team makes it 2. An unchanged value shows that nothing was stored.
  std::int64_t revision() { return count("SELECT team_revision FROM world WHERE id=1"); }
  // Packets already read per player. It belongs to one connection's history, so a test that
  // reconnects a player must erase the entry, or `take` would skip past the end of the new,
  // shorter history.
  std::map<std::uint32_t, std::size_t> seen;
};

TEST_F(TeamActionsTest, AnAcceptedInvitationFoundsOneStoredTeamAndShowsBothTheRoster) {
  add(1, "Anna");
  add(2, "Bert");
  ASSERT_FALSE(act(1, teamInviteAction, 2));
  // The action names the inviter, and only the invitee hears of it.
  EXPECT_EQ(take(2), (std::vector<words>{{teamInviteAction, characterIdentity, 1, 0, 0}}));
  EXPECT_TRUE(take(1).empty());

  ASSERT_FALSE(act(2, teamAnswerAction, 1, 1));
  ASSERT_TRUE(player(1).team);
  const playerTeam& team = *player(1).team;
  // Compares the pointers and not the contents: both characters must refer to the same team
  // object.
  EXPECT_EQ(player(2).team, player(1).team) << "one shared value";
  // The inviter comes first and the one who joins is appended; this order later decides who
  // inherits the team.
  EXPECT_EQ(team.members, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(team.leader, 1u);
  EXPECT_EQ(player(2).teamRevision, team.revision);
  EXPECT_FALSE(client(2).teamInvitation);
  // The viewer itself leads the roster, then come its mates, the leader, the common side and one
  // resource message for each mate that can be shown. Bert's list below has the same shape with
  // himself first.
  const std::vector<words> first{{teamMemberMessage, 1},
                                 {teamMemberMessage, 2},
                                 {teamLeaderAction, characterIdentity, 1, teamIdentityType, team.id},
                                 {teamSideStat, 2},
                                 {teamResourceMessage, 2}};
  EXPECT_EQ(take(1), first);
  EXPECT_EQ(take(2), (std::vector<words>{{teamMemberMessage, 2},
                                         {teamMemberMessage, 1},
                                         {teamLeaderAction, characterIdentity, 1, teamIdentityType, team.id},
                                         {teamSideStat, 2},
                                         {teamResourceMessage, 1}}));
  EXPECT_EQ(count("SELECT count(*) FROM teams"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM team_members"), 2);
  EXPECT_EQ(revision(), 1);

  // An answer without a pending invitation is ignored.
  ASSERT_FALSE(act(2, teamAnswerAction, 1, 1));
  EXPECT_EQ(revision(), 1);
}

TEST_F(TeamActionsTest, InvitationsThatCannotBeMadeAreDroppedOrRefused) {
  // Each row changes one thing about a set-up in which the invitation would otherwise succeed. The
  // first row changes nothing and proves that the set-up itself is valid.
  const struct {
    const char* what;
    void (*arrange)(TeamActionsTest&);
    std::vector<words> inviter;  // what player 1 is sent
    bool pending;                // whether 2 then holds an invitation from 1
  } rows[] = {
      {"a free player", [](TeamActionsTest&) {}, {}, true},
      {"the target has a team",
       [](TeamActionsTest& t) {
         // The fields are id, revision, leader, loot order and members: team 9 at revision 4, led
         // by 2. The team is placed straight on the character, so neither the directory nor the
         // database knows it.
         t.player(2).team = std::make_shared<const playerTeam>(playerTeam{9, 4, 2, 0, {2, 3}});
       },
       {{teamNoticeAction, characterIdentity, 2, 0, 18}},
       false},
      {"the target holds another invitation",
       [](TeamActionsTest& t) { ASSERT_FALSE(t.act(3, teamInviteAction, 2)); },
       {},
       false},
      {"the target stands in another playfield", [](TeamActionsTest& t) { t.player(2).playfield = 200; }, {}, false},
      {"the target is dead", [](TeamActionsTest& t) { t.player(2).health = 0; }, {}, false},
      {"the inviter is dead", [](TeamActionsTest& t) { t.player(1).health = 0; }, {}, false},
      {"the target is loading", [](TeamActionsTest& t) { t.client(2).loading = true; }, {}, false},
      {"the target fights", [](TeamActionsTest& t) { t.player(2).fighting = 1'000'001; }, {}, false},
      {"a team mate of the inviter fights",
       [](TeamActionsTest& t) {
         // Only player 1 is given the team; the fighting mate is reached through its member list.
         t.player(1).team = std::make_shared<const playerTeam>(playerTeam{9, 4, 1, 0, {1, 3}});
         t.player(3).fighting = 1'000'001;
       },
       {},
       false},
      {"the inviter is a member but not the leader",
       [](TeamActionsTest& t) {
         t.player(1).team = std::make_shared<const playerTeam>(playerTeam{9, 4, 3, 0, {3, 1}});
       },
       {},
       false},
      {"the inviter leads a full team",
       [](TeamActionsTest& t) {
         // Six members fill the team. Players 4 to 7 have no character in the zone and still take
         // up their places.
         t.player(1).team = std::make_shared<const playerTeam>(playerTeam{9, 4, 1, 0, {1, 3, 4, 5, 6, 7}});
       },
       {},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The rows share one fixture, so players, clients, connections and read positions are all
    // cleared. A position left over from the previous row would not fit the new connections.
    zone->characters.clear();
    zone->clients.clear();
    conns.clear();
    seen.clear();
    add(1, "Anna");
    add(2, "Bert");
    add(3, "Cleo");
    r.arrange(*this);
    // Runs after the row's arrangement because Cleo's invitation in one row already sends Bert a
    // packet, which must not count as Anna's.
    forget();
    ASSERT_FALSE(act(1, teamInviteAction, 2));
    EXPECT_EQ(take(1), r.inviter);
    // The inviter is compared as well: in the row with another invitation Bert does hold one, but
    // from Cleo, and it must stay hers.
    const bool pending = client(2).teamInvitation && client(2).teamInvitation->inviterID == 1;
    EXPECT_EQ(pending, r.pending);
    // Bert hears something if and only if the invitation was made, so a refusal is never visible
    // to the target.
    EXPECT_EQ(take(2).empty(), !r.pending);
  }
}

TEST_F(TeamActionsTest, DeclinesAndAcceptsThatComeTooLate) {
  add(1, "Anna");
  add(2, "Bert");
  ASSERT_FALSE(act(1, teamInviteAction, 2));
  ASSERT_FALSE(act(2, teamAnswerAction, 1, 0));
  // The decline goes to the inviter and names the player who declined, with 20 in the last word.
  EXPECT_EQ(take(1), (std::vector<words>{{teamNoticeAction, characterIdentity, 2, 0, 20}}));
  EXPECT_FALSE(client(2).teamInvitation);

  // The inviter reconnected before the answer: joining did not happen.
  ASSERT_FALSE(act(1, teamInviteAction, 2));
  forget();
  // The character stays the same but its client gets a new connection. An invitation counts only
  // for the connection that made it.
  connect(1);
  // The new connection starts with an empty history.
  seen.erase(1);
  ASSERT_FALSE(act(2, teamAnswerAction, 1, 1));
  // A failed accept is reported to the one who accepted, naming the inviter, with 19 in the last
  // word. The inviter is told nothing.
  EXPECT_EQ(take(2), (std::vector<words>{{teamNoticeAction, characterIdentity, 1, 0, 19}}));
  EXPECT_TRUE(take(1).empty());
  EXPECT_FALSE(player(2).team);
  // The invitation is used up by the failed accept, which leaves Bert free to be invited again
  // below.
  EXPECT_FALSE(client(2).teamInvitation);
  EXPECT_EQ(revision(), 0);

  // The inviter founded another team meanwhile: the invitation named none.
  add(3, "Cleo");
  ASSERT_FALSE(act(1, teamInviteAction, 2));
  // Bert's invitation stays pending while Anna and Cleo found a team, and `bring` discards the
  // packets up to here.
  bring(1, 3);
  ASSERT_FALSE(act(2, teamAnswerAction, 1, 1));
  EXPECT_EQ(take(2), (std::vector<words>{{teamNoticeAction, characterIdentity, 1, 0, 19}}));
  EXPECT_FALSE(player(2).team);
}

TEST_F(TeamActionsTest, AnAcceptIsRefusedWhenTheInviterDiedOrATeamMemberFights) {
  const struct {
    const char* what;
    void (*arrange)(TeamActionsTest&);
  } rows[] = {
      {"the inviter died", [](TeamActionsTest& t) { t.player(1).health = 0; }},
      {"the invitee fights", [](TeamActionsTest& t) { t.player(2).fighting = 1'000'001; }},
      {"a member of the inviter's team fights", [](TeamActionsTest& t) { t.player(3).fighting = 1'000'001; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    zone->characters.clear();
    zone->clients.clear();
    conns.clear();
    seen.clear();
    add(1, "Anna");
    add(2, "Bert");
    add(3, "Cleo");
    // Anna leads a team with Cleo (a team the directory does not hold: any
    // join that got past the checks would fail).
    player(1).team = std::make_shared<const playerTeam>(playerTeam{9, 4, 1, 0, {1, 3}});
    // Cleo shares Anna's team object, as members do after a real join.
    player(3).team = player(1).team;
    ASSERT_FALSE(act(1, teamInviteAction, 2));
    // The invitation has to succeed first, so that what the row then changes can be caught only
    // when the answer is handled.
    ASSERT_TRUE(client(2).teamInvitation);
    forget();
    // Changes the state between the invitation and its answer: the conditions have to hold again
    // at the accept and not just at the invitation.
    r.arrange(*this);

    ASSERT_FALSE(act(2, teamAnswerAction, 1, 1));
    EXPECT_EQ(take(2), (std::vector<words>{{teamNoticeAction, characterIdentity, 1, 0, 19}}));
    EXPECT_TRUE(take(1).empty());
    EXPECT_FALSE(player(2).team);
    EXPECT_FALSE(client(2).teamInvitation);
    // The team was placed by hand and nothing may be stored, so the counter is still at its start.
    EXPECT_EQ(revision(), 0);
  }
}

TEST_F(TeamActionsTest, ADeclineIsReportedOnlyToTheInvitersOriginalReadyConnection) {
  const struct {
    const char* what;
    bool reconnect;  // the inviter came back on another connection before the answer
    bool ready;      // the inviting connection is ready at the answer
    std::vector<words> told;
  } rows[] = {
      {"the inviting connection", false, true, {{teamNoticeAction, characterIdentity, 2, 0, 20}}},
      {"the inviter reconnected", true, true, {}},
      {"the inviting connection is not ready", false, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    zone->characters.clear();
    zone->clients.clear();
    conns.clear();
    seen.clear();
    add(1, "Anna");
    add(2, "Bert");
    ASSERT_FALSE(act(1, teamInviteAction, 2));
    forget();
    // Keeps the inviting connection itself, because a reconnect replaces the entry in `conns` and
    // its output could not be inspected any more.
    const auto inviting = conns.at(1);
    const std::size_t before = splitPackets(inviting->written()).size();
    if (r.reconnect) {
      connect(1);
      seen.erase(1);
    }
    // Applies to the inviter's current client. In the reconnect row that is the new one, and it is
    // ready, so only the change of connection can silence the notice.
    client(1).ready = r.ready;

    ASSERT_FALSE(act(2, teamAnswerAction, 1, 0));
    EXPECT_FALSE(client(2).teamInvitation);
    EXPECT_TRUE(take(2).empty());
    // The decline clears the invitation in each row, whether or not the inviter can be told.
    EXPECT_EQ(take(1), r.told);
    if (r.reconnect) {
      EXPECT_EQ(splitPackets(inviting->written()).size(), before) << "the old connection";
    }
  }
}

TEST_F(TeamActionsTest, ADeletedInvitersInvitationEndsSoTheInviteeJoinsTheNextInviter) {
  add(1, "Anna");
  add(2, "Bert");
  add(3, "Cleo");
  ASSERT_FALSE(act(1, teamInviteAction, 2));
  ASSERT_TRUE(client(2).teamInvitation);

  playerDeletion deletion(1);
  deletion.actors = {1};
  // The traces set above, as the zone's own paths note them.
  for (const auto& [id, c] : zone->characters) noteTraces(*zone, *c);
  // Deletion has two steps: preparing it can fail and yields a function, and calling that function
  // applies the change to the zone.
  auto apply = preparePlayerDeletion(*zone, deletion);
  ASSERT_TRUE(apply) << apply.error();
  ASSERT_FALSE((*apply)());
  ASSERT_FALSE(zone->characters.contains(1));
  // A pending invitation blocks others, so one left behind by a deleted player would keep Bert
  // from being invited by Cleo.
  EXPECT_FALSE(client(2).teamInvitation);
  forget();

  ASSERT_FALSE(act(3, teamInviteAction, 2));
  EXPECT_EQ(take(2), (std::vector<words>{{teamInviteAction, characterIdentity, 3, 0, 0}}));
  ASSERT_FALSE(act(2, teamAnswerAction, 3, 1));
  ASSERT_TRUE(player(2).team);
  // Cleo had no team, so the accept founds one with her first and as leader.
  EXPECT_EQ(player(2).team->members, (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(player(2).team->leader, 3u);
  EXPECT_EQ(count("SELECT count(*) FROM teams"), 1);
}

TEST_F(TeamActionsTest, AKickInATeamOfTwoDisbandsItAndTellsTheKickedPlayer) {
  add(1, "Anna");
  add(2, "Bert");
  bring(1, 2);
  // Kept now, because the kick leaves both players without a team to read the id from.
  const std::uint32_t id = player(1).team->id;
  // Bert looks at a corpse of the team.
  auto& npc = addCharacter(1'000'001, 100);
  npc.corpse = box<npcCorpse>::of(npcCorpse{.looter = 2, .team = id});
  client(2).lootCorpse = 1'000'001;

  ASSERT_FALSE(act(1, teamKickAction, 2));
  // One remaining member is no team, so the kick ends it for the leader too.
  EXPECT_FALSE(player(1).team);
  EXPECT_FALSE(player(2).team);
  // Each player is told of both departures, in member order and including its own, and then of
  // side 0.
  const std::vector<words> departures{{teamDepartureAction, characterIdentity, 1, 0, 0},
                                      {teamDepartureAction, characterIdentity, 2, 0, 0},
                                      {teamSideStat, 0}};
  EXPECT_EQ(take(1), departures);
  std::vector<words> kicked = departures;
  // The notice naming the kicker comes after the departures and goes only to the kicked player.
  kicked.push_back({teamNoticeAction, characterIdentity, 1, 0, 24});
  EXPECT_EQ(take(2), kicked);
  // `teamLines` leaves out the message that closes the window, so the client's state is checked
  // instead.
  EXPECT_EQ(client(2).lootCorpse, 0u) << "the window on the team's corpse closed";
  EXPECT_EQ(count("SELECT count(*) FROM teams"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM team_members"), 0);
  // One for founding the team and one for disbanding it.
  EXPECT_EQ(revision(), 2);
}

TEST_F(TeamActionsTest, KicksAndPromotesThatDoNotFitAreIgnored) {
  add(1, "Anna");
  add(2, "Bert");
  add(3, "Cleo");
  bring(1, 2);
  const struct {
    const char* what;
    std::uint32_t actor, code, target, flag;
  } rows[] = {
      {"a kick with flag 1", 1, teamKickAction, 2, 1},    {"a promote with flag 1", 1, teamPromoteAction, 2, 1},
      {"a kick of itself", 1, teamKickAction, 1, 0},      {"a kick by a member", 2, teamKickAction, 1, 0},
      {"a kick of an outsider", 1, teamKickAction, 3, 0}, {"a promote by an outsider", 3, teamPromoteAction, 1, 0},
      {"a flag of 2", 1, teamPromoteAction, 2, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(act(r.actor, r.code, r.target, r.flag));
    // Still the 1 from `bring`: none of the rows may store a change or send anything to a member.
    EXPECT_EQ(revision(), 1);
    EXPECT_TRUE(take(1).empty());
    EXPECT_TRUE(take(2).empty());
  }
  // A 36-byte action with another's identity, or from a loading client.
  ASSERT_FALSE(handleTeamAction(*zone, zone->clients.at(1), action(2, teamLeaveAction)));
  // The packet itself is valid, so the loading state alone must stop it.
  client(1).loading = true;
  ASSERT_FALSE(act(1, teamLeaveAction));
  client(1).loading = false;
  EXPECT_EQ(revision(), 1);

  // The same promotion as in the table but with flag 0, which shows that the flag was the reason
  // it was ignored there.
  ASSERT_FALSE(act(1, teamPromoteAction, 2));
  EXPECT_EQ(player(1).team->leader, 2u);
  const std::vector<words> leader{{teamLeaderAction, characterIdentity, 2, teamIdentityType, player(1).team->id}};
  EXPECT_EQ(take(1), leader);
  EXPECT_EQ(take(2), leader);

  // 37 bytes. A wrong length is returned as an error, unlike an action of the right length that
  // does not fit the team.
  std::vector<std::uint8_t> longer = action(2, teamLeaveAction);
  longer.push_back(0);
  const error err = handleTeamAction(*zone, zone->clients.at(2), longer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid team action length");
  EXPECT_TRUE(player(2).team);
}

TEST_F(TeamActionsTest, TheLeaderLeavingATeamOfThreeHandsItToTheFirstRemainingMember) {
  add(1, "Anna");
  add(2, "Bert");
  add(3, "Cleo");
  bring(1, 2);
  bring(1, 3);
  const std::uint32_t id = player(1).team->id;
  ASSERT_FALSE(act(1, teamLeaveAction));
  EXPECT_FALSE(player(1).team);
  ASSERT_TRUE(player(2).team);
  // Bert is next in member order after Anna, so he takes over; the team keeps its id.
  EXPECT_EQ(player(2).team->leader, 2u);
  EXPECT_EQ(player(2).team->id, id);
  // The one who leaves sees its own departure and side 0, but not who leads the team now.
  EXPECT_EQ(take(1), (std::vector<words>{{teamDepartureAction, characterIdentity, 1, 0, 0}, {teamSideStat, 0}}));
  const std::vector<words> others{{teamDepartureAction, characterIdentity, 1, 0, 0},
                                  {teamLeaderAction, characterIdentity, 2, teamIdentityType, id},
                                  {teamSideStat, 2}};
  EXPECT_EQ(take(2), others);
  EXPECT_EQ(take(3), others);
  // The new leader must be in the stored team as well, not just in the zone.
  EXPECT_EQ(count("SELECT leader_id FROM teams"), 2);
}

TEST_F(TeamActionsTest, TheLootOrderIsSetByTheLeaderAndAnnouncedAgainWithoutARevision) {
  add(1, "Anna");
  add(2, "Bert");
  add(3, "Cleo");
  bring(1, 2);
  bring(1, 3);
  const std::int64_t before = revision();
  const std::vector<words> five{{teamLootOrderAction, 0, 5, 0, 0}};

  // A member's attempt is dropped without an answer, to that member or to the team.
  ASSERT_FALSE(act(2, teamLootOrderAction, 5));  // not the leader
  EXPECT_TRUE(take(1).empty());
  EXPECT_TRUE(take(2).empty());
  EXPECT_EQ(revision(), before);

  ASSERT_FALSE(act(1, teamLootOrderAction, 5));
  // The client's words 3, 4 and 5 are stored as 0, 1 and 2, so 5 becomes 2.
  EXPECT_EQ(player(3).team->lootOrder, 2u);
  EXPECT_EQ(revision(), before + 1);
  for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(take(id), five) << id;

  ASSERT_FALSE(act(1, teamLootOrderAction, 5));
  // The members are told again all the same, as the next line checks.
  EXPECT_EQ(revision(), before + 1) << "the same order is not stored again";
  for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(take(id), five) << id;

  ASSERT_FALSE(act(3, teamLootOrderQueryAction));
  // The answer carries the order in its last word, while an announcement has it in the third. It
  // goes to the asker alone; the empty check further down covers the other two.
  EXPECT_EQ(take(3), (std::vector<words>{{teamLootOrderQueryAction, 0, 0, 0, 5}}));

  // Words outside 3 to 5, or a question with anything after the action.
  for (std::uint32_t word : {2u, 6u}) ASSERT_FALSE(act(1, teamLootOrderAction, word));
  // The flag word must be 0 in a question.
  ASSERT_FALSE(act(3, teamLootOrderQueryAction, 0, 1));
  for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_TRUE(take(id).empty()) << id;
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(count("SELECT loot_order FROM teams"), 2);

  // Without a team both are ignored.
  add(4, "Dora");
  ASSERT_FALSE(act(4, teamLootOrderQueryAction));
  ASSERT_FALSE(act(4, teamLootOrderAction, 4));
  EXPECT_TRUE(take(4).empty());
}

TEST_F(TeamActionsTest, AChangeReachesEachMemberOncePerRevisionAgainstItsOwnTeam) {
  add(1, "Anna");
  add(2, "Bert");
  // These teams exist only in the test. The commands are run directly on the zone, so their order
  // and repetition can be chosen freely.
  const auto old = std::make_shared<const playerTeam>(playerTeam{7, 5, 1, 0, {1, 2, 3}});
  const auto now = std::make_shared<const playerTeam>(playerTeam{7, 6, 1, 0, {1, 2}});
  player(1).team = old;
  player(1).teamRevision = 5;
  // Bert saw a later change already; a late copy of this one does nothing.
  player(2).team = now;
  player(2).teamRevision = 6;

  // The command names an older team than the one Anna has: Anna's own is used.
  const auto older = std::make_shared<const playerTeam>(playerTeam{7, 4, 1, 0, {1, 2, 3, 4}});
  // The arguments are the player, its team before the change, its team after it and the revision.
  teamChange change(1, older, now, 6);
  ASSERT_FALSE(change.execute(*zone));
  EXPECT_EQ(player(1).team, now);
  // From Anna's own {1, 2, 3} to {1, 2} only 3 departs. Comparing with the command's older team
  // would have announced 4 as well.
  EXPECT_EQ(take(1), (std::vector<words>{{teamDepartureAction, characterIdentity, 3, 0, 0}, {teamSideStat, 2}}));
  // Anna's revision is 6 after the first run, so the same change is no longer newer.
  ASSERT_FALSE(change.execute(*zone));
  EXPECT_TRUE(take(1).empty()) << "a repeated delivery";
  ASSERT_FALSE(teamChange(2, old, now, 6).execute(*zone));
  EXPECT_TRUE(take(2).empty());

  // A kick notice only while no newer change has reached the player.
  ASSERT_FALSE(teamKickNotice(2, 1, 5).execute(*zone));
  EXPECT_TRUE(take(2).empty());
  // Bert is at revision 6: the notice of revision 5 above is outdated, and this one matches.
  ASSERT_FALSE(teamKickNotice(2, 1, 6).execute(*zone));
  EXPECT_EQ(take(2), (std::vector<words>{{teamNoticeAction, characterIdentity, 1, 0, 24}}));
  // A loot order notice only for the player's own team.
  ASSERT_FALSE(teamLootOrderNotice(2, 8).execute(*zone));
  ASSERT_FALSE(teamLootOrderNotice(2, 7).execute(*zone));
  // Only the notice for team 7 gets through. Loot order 0 is shown as 3.
  EXPECT_EQ(take(2), (std::vector<words>{{teamLootOrderAction, 0, 3, 0, 0}}));

  // Leaving while loading: the loot window on the team's corpse still
  // closes, nothing else is shown.
  auto& npc = addCharacter(1'000'001, 100);
  npc.corpse = box<npcCorpse>::of(npcCorpse{.looter = 1, .team = 7});
  client(1).lootCorpse = 1'000'001;
  client(1).loading = true;
  // Counts raw packets, since `teamLines` would hide the one that is expected.
  const auto lootCloses = received(1).size();
  // A null new team means that the player has left.
  ASSERT_FALSE(teamChange(1, now, nullptr, 7).execute(*zone));
  EXPECT_FALSE(player(1).team);
  EXPECT_EQ(client(1).lootCorpse, 0u);
  EXPECT_EQ(received(1).size(), lootCloses + 1);
}

}  // namespace
}  // namespace qv
