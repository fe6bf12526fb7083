// The team messages a player is shown of its team, the team side, and the
// resource display of team mates with the bonuses each viewer was shown.
#include "team_rules/team_packets.hpp"

#include "items/gear_content.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "support/test_zone.hpp"
#include "teams/teams.hpp"
#include "world/character_stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using packet = std::vector<std::uint8_t>;

// These three read a packet as the client would: its type, the identity it is about, and the
// 32-bit words after the header, counted from 0.
std::uint32_t packetType(const packet& p) { return getU32(p, messageTypeOffset); }
std::uint32_t packetAbout(const packet& p) { return getU32(p, identityInstanceOffset); }
std::uint32_t bodyWord(const packet& p, std::size_t i) { return getU32(p, messageHeaderSize + 4 * i); }

constexpr std::uint32_t teamVest = 90;

// Needs no database: teams are set directly on the characters, and the builders under test only
// read the zone. Tests connect the clients themselves, because who is connected, loading or in
// view decides what is sent.
struct TeamPacketsTest : ::testing::Test, testing::testZone {
  gear::content g;
  Item* vest = nullptr;

  TeamPacketsTest() {
    // Armour whose health bonus the tests set.
    vest = &g.add(teamVest, 51022, 10, {{30, 5}, {76, 2}, {298, 32}}, {gear::wearSection({gear::wear(1, 40)})});
    statContent t;
    t.records = &g.tables;
    // The tables point into `g`, so bonuses set later through `vest` are seen without rebuilding
    // them.
    zone->statTables = std::make_shared<const statContent>(t);
    zone->content = &g.tables;
  }

  // A player of the zone on `playfield`, of side `side`.
  character& member(std::uint32_t id, std::uint32_t playfield = 100, std::uint16_t side = 2) {
    character& c = addCharacter(id, playfield);
    c.name = "member" + std::to_string(id);
    // The side goes into the bits from 9 up; the breed is 1.
    c.appearance = static_cast<std::uint16_t>(side << 9 | 1 << 4);
    c.health = 300;
    c.nano = 200;
    c.inventory = box<playerInventory>::of();
    return c;
  }
  void join(std::vector<std::uint32_t> members, std::uint32_t leader) {
    const teamRef team =
        std::make_shared<const playerTeam>(playerTeam{.id = 77, .revision = 3, .leader = leader, .members = members});
    // A member without a character stays in the list, which is how a test gets an offline mate.
    for (std::uint32_t id : members) {
      if (zone->characters.contains(id)) player(id).team = team;
    }
  }
  void wearVest(std::uint32_t id, std::int32_t health) {
    // Changes the item's definition and not one worn copy, so a second call changes the bonus of a
    // vest already worn.
    vest->Sections = {gear::wearSection({gear::wear(1, health)})};
    player(id).inventory->Items = {gear::item(1, 51022, teamVest, 10, 21)};
  }
  // Sends what is queued to each viewer, then returns the player's whole history. Counts therefore
  // include earlier packets.
  std::vector<packet> sent(combatOutbox& outbox, std::uint32_t id) {
    sendCombatUpdates(*zone, outbox);
    return received(id);
  }
};

TEST_F(TeamPacketsTest, TheRosterStartsWithThePlayerAndShowsReadyMatesInItsPlayfield) {
  character& self = member(4);
  self.name = std::string(130, 'n');
  member(7);                   // ready beside it
  member(9, 200);              // ready in another playfield
  member(5).name = "loading";  // its client is still loading
  join({7, 9, 4, 5, 6}, 7);    // 6 is in no zone and the zone has no world: offline
  connect(4);
  connect(7);
  connect(9);
  connect(5).loading = true;

  const gameMessages roster = teamPackets(*zone, self);
  // Five members, the leader, the side and a single resource message.
  ASSERT_EQ(roster.size(), 8u);
  // The viewer 4 moves to the front and the others keep their order in the team; leading it does
  // not move 7.
  const std::vector<std::uint32_t> order{4, 7, 9, 5, 6};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const packet& p = roster[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(packetType(p), teamMemberMessage);
    EXPECT_EQ(packetAbout(p), 4u);
    EXPECT_EQ(bodyWord(p, 0), 50000u);
    EXPECT_EQ(bodyWord(p, 1), order[i]);
    EXPECT_EQ(bodyWord(p, 2), 57001u);
    EXPECT_EQ(bodyWord(p, 3), 77u);
    EXPECT_EQ(p.size() % 4, 0u);
  }
  // Word 4 holds the length of the name, whose bytes start 20 bytes after the header.
  EXPECT_EQ(bodyWord(roster[0], 4), 100u) << "a 130-byte name is cut to 100 bytes";
  EXPECT_EQ(std::string(roster[0].begin() + messageHeaderSize + 20, roster[0].begin() + messageHeaderSize + 120),
            std::string(100, 'n'));
  EXPECT_EQ(roster[0].size(), messageHeaderSize + 120);
  EXPECT_EQ(bodyWord(roster[1], 4), 7u);
  EXPECT_EQ(std::string(roster[1].begin() + messageHeaderSize + 20, roster[1].begin() + messageHeaderSize + 27),
            "member7");
  // 20 bytes of words and a 7-byte name make 27, padded to 28. The 100-byte name above needs no
  // padding.
  EXPECT_EQ(roster[1].size(), messageHeaderSize + 28) << "padded to a multiple of four";
  EXPECT_EQ(bodyWord(roster[4], 4), 0u) << "an offline member has an empty name";

  EXPECT_EQ(packetType(roster[5]), characterActionMessage);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(bodyWord(roster[5], i), (std::array<std::uint32_t, 5>{35, 50000, 7, 57001, 77})[i]);
  EXPECT_EQ(packetType(roster[6]), characterStatMessage);
  EXPECT_EQ(bodyWord(roster[6], 0), 213u);
  // The connected members are all of side 2, so the unknown side of member 6 alone brings the
  // result to 0.
  EXPECT_EQ(bodyWord(roster[6], 1), 0u) << "the offline member counts with side 0";
  EXPECT_EQ(packetType(roster[7]), teamResourceMessage);
  // 9 is in another playfield, 5 is loading and 6 is offline.
  EXPECT_EQ(bodyWord(roster[7], 1), 7u) << "only the ready mate in the playfield";
  // Sending the resource message also records, on the viewer's client, which bonuses of 7 it was
  // shown.
  EXPECT_TRUE(client(4).absorbedBonuses.contains(7));
}

TEST_F(TeamPacketsTest, TheSideIsSharedOrZero) {
  const struct {
    const char* what;
    std::vector<std::uint16_t> sides;  // empty: no team
    std::uint32_t side;
  } rows[] = {
      {"all of side 2", {2, 2, 2}, 2},
      {"one of side 1 among them", {2, 1, 2}, 0},
      {"all of side 0", {0, 0}, 0},
      {"no team", {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    zone->characters.clear();
    std::vector<std::uint32_t> ids;
    // A row without a team still needs one player to ask about, hence at least one.
    for (std::size_t i = 0; i < std::max<std::size_t>(r.sides.size(), 1); ++i) {
      member(static_cast<std::uint32_t>(10 + i), 100, r.sides.empty() ? 2 : r.sides[i]);
      ids.push_back(static_cast<std::uint32_t>(10 + i));
    }
    if (!r.sides.empty()) join(ids, 10);
    const packet side = teamSidePacket(*zone, 10);
    EXPECT_EQ(packetType(side), characterStatMessage);
    EXPECT_EQ(packetAbout(side), 10u);
    EXPECT_EQ(bodyWord(side, 0), 213u);
    EXPECT_EQ(bodyWord(side, 1), r.side);
  }
  // Uses the player left by the last row, so the row without a team has to stay last.
  EXPECT_TRUE(teamPackets(*zone, player(10)).empty()) << "no team, no roster";
}

TEST_F(TeamPacketsTest, ResourcesGoInFullOutOfCombatAndAsSingleStatsInView) {
  character& c = member(1);
  member(2);       // sees the character
  member(3);       // does not see it
  member(4, 200);  // another playfield
  member(5);       // loading
  join({1, 2, 3, 4, 5}, 1);
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) connect(id);
  connect(5).loading = true;
  // Player 2 has the character in view; for 3 it is only a team mate in the same playfield.
  client(2).players.insert(1);

  combatOutbox outbox;
  queueTeamResources(*zone, outbox, c);
  sendCombatUpdates(*zone, outbox);
  for (std::uint32_t id : {2u, 3u}) {
    const auto got = received(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(packetType(got[0]), teamResourceMessage);
    EXPECT_EQ(packetAbout(got[0]), id);
    EXPECT_EQ(bodyWord(got[0], 1), 1u);
    EXPECT_EQ(bodyWord(got[0], 6), 200u) << "nano";
    // Word 9 is the current health; the maximum is in word 8, as a later test checks.
    EXPECT_EQ(bodyWord(got[0], 9), 300u) << "health";
  }
  // The character is not told of its own resources, and mates elsewhere or still loading get
  // nothing.
  for (std::uint32_t id : {1u, 4u, 5u}) EXPECT_TRUE(received(id).empty()) << id;

  // In combat: the mate in view gets seven stats without health, the other
  // still the full message.
  auto npc = std::make_shared<character>();
  npc->id = 1'000'001;
  npc->npc = true;
  // An opponent that fights the character is enough: the character itself has no target here and
  // still counts as in combat.
  npc->fighting = 1;
  zone->fighting[npc->id] = npc;
  c.health = 250;
  queueTeamResources(*zone, outbox, c);
  const auto inView = sent(outbox, 2);
  // The full message from before plus seven single stats.
  ASSERT_EQ(inView.size(), 8u);
  std::vector<std::uint32_t> stats;
  for (std::size_t i = 1; i < inView.size(); ++i) {
    EXPECT_EQ(packetType(inView[i]), characterStatMessage);
    EXPECT_EQ(packetAbout(inView[i]), 1u);
    stats.push_back(bodyWord(inView[i], 0));
  }
  // The order matters as well; stat 1, the maximum health, comes last.
  EXPECT_EQ(stats, (std::vector<std::uint32_t>{343, 342, 364, 363, 214, 221, 1}));
  const auto outOfView = received(3);
  ASSERT_EQ(outOfView.size(), 2u);
  EXPECT_EQ(packetType(outOfView[1]), teamResourceMessage);
  EXPECT_EQ(bodyWord(outOfView[1], 9), 250u);
}

TEST_F(TeamPacketsTest, AMateSeesTheMaximumWithTheBonusItWasShown) {
  character& c = member(1);
  member(2);
  join({1, 2}, 1);
  connect(1);
  connect(2).players.insert(1);
  wearVest(1, 40);
  ASSERT_EQ(directHealthBonus(*zone->statTables, c), 40);
  // This maximum includes the 40 from the vest.
  const std::uint32_t shown = maximumHealth(*zone->statTables, c);

  combatOutbox outbox;
  queueTeamResources(*zone, outbox, c);  // out of combat: the full message
  const auto full = sent(outbox, 2);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(bodyWord(full[0], 8), shown);
  // The viewer's client remembers the bonus contained in the maximum it was shown. Later maximums
  // for this viewer are worked out from it.
  EXPECT_EQ(client(2).absorbedBonuses.at(1).health, 40);

  // The bonus grows by 20 while the character fights: the mate keeps seeing
  // the maximum it was shown.
  wearVest(1, 60);
  // The real maximum did rise by 60 - 40 = 20, so the unchanged value below comes from the
  // remembered bonus and not from a stale stat.
  ASSERT_EQ(maximumHealth(*zone->statTables, c), shown + 20);
  c.fighting = 1'000'001;
  queueTeamResources(*zone, outbox, c);
  const auto single = sent(outbox, 2);
  ASSERT_EQ(single.size(), 8u);
  EXPECT_EQ(bodyWord(single[7], 0), 1u);
  // With the current bonus this would be `shown + 20`.
  EXPECT_EQ(bodyWord(single[7], 1), shown);
}

TEST_F(TeamPacketsTest, EveryBreedHasDisplayValues) {
  character& c = member(1);
  // Covers the values 0 to 7, so a breed with no entry of its own must still give values above
  // zero.
  for (std::uint16_t breed = 0; breed < 8; ++breed) {
    c.appearance = static_cast<std::uint16_t>(breed << 4);
    const auto stats = teamResourceStats(*zone, c);
    EXPECT_EQ(stats[0].first, 343u);
    EXPECT_EQ(stats[2].first, 364u);
    EXPECT_GT(stats[0].second, 0u) << breed;
    EXPECT_GT(stats[2].second, 0u) << breed;
  }
}

}  // namespace
}  // namespace qv
