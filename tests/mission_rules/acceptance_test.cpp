// The acceptance of an offer: the exact echo it needs, the key, the stored
// mission with its world, layout, doors and encounters, and the journal.
#include "geometry/mission_layout.hpp"
#include "mission_rules/mission_journal.hpp"
#include "mission_rules/mission_staging.hpp"
#include "missions/accepted_mission.hpp"

#include "mission_fixture.hpp"

namespace qv {
namespace {

// Drives the offer and acceptance handlers of a fixture zone, then checks the outcome in the
// mission held in memory, the database rows and the packets sent. An acceptance needs offered()
// first, because it must echo the offer pending on the client.
struct acceptanceTest : missionZoneTest {
  // An offer of the solo booth pending for a new player `id` with `seed`.
  void offered(std::uint32_t id, std::uint32_t seed = 2) {
    addPlayer(id);
    ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(id), missionRequest(id, soloBooth)));
    // Replaces the seed the handler chose, so the rooms and encounter positions that depend on it
    // are predictable.
    client(id).missionOffer->offer.seed = seed;
    // Discards the packets the offer caused, so the next received(id) holds only answers to the
    // acceptance.
    received(id);
  }
  std::vector<vec3> encounterPositions(std::uint32_t mission) {
    std::vector<vec3> out;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // The order by npc_id lets a caller compare the same encounter of two missions by index.
    EXPECT_FALSE(db->forEach(
        "SELECT c.position_x, c.position_y, c.position_z FROM mission_encounters e JOIN characters c ON "
        "c.id=e.npc_id WHERE e.mission_id=? ORDER BY e.npc_id",
        [&](const statement& row) -> error {
          vec3 p{};
          if (error err = row.scan(p[0], p[1], p[2])) return err;
          out.push_back(p);
          return {};
        },
        mission));
    return out;
  }
};

TEST_F(acceptanceTest, AnExactEchoStoresTheMissionWithKeyDoorsAndEncounters) {
  offered(1);
  fillInventory(1, 2);  // slots 64 and 65
  auto changed = acceptance(1);
  // A single flipped bit breaks the echo. The handler reports no error and sends nothing, and the
  // offer stays pending, so the exact echo below can still succeed.
  changed[20] ^= 1;
  ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), changed));
  EXPECT_TRUE(received(1).empty());
  ASSERT_TRUE(client(1).missionOffer);

  ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), acceptance(1)));
  EXPECT_FALSE(client(1).missionOffer);
  ASSERT_EQ(player(1).missions.size(), 1u);
  const acceptedMission& m = *player(1).missions[0];
  ASSERT_EQ(zone->missionExpiry.size(), 1u);
  // The player's list and the zone's expiry list must share one mission object, not hold two
  // copies.
  EXPECT_EQ(zone->missionExpiry[0].get(), &m);
  EXPECT_EQ(m.world, 65536u);
  EXPECT_EQ(m.expiresAt, clk.wallNow() + std::chrono::seconds(172'800));
  // The held mission drops these lists of its offer; its encounters are checked as database rows
  // further down.
  EXPECT_TRUE(m.offer.definition.Encounters.empty());
  EXPECT_TRUE(m.offer.definition.RewardItems.empty());
  EXPECT_EQ(m.offer.definition.PassageDoor, 0u);
  // Mission and key share one number: the key's item ID is the mission id, which also becomes the
  // inventory's LastID. With 64 and 65 taken, the key goes to slot 66.
  const ownedItem& key = player(1).inventory->Items.back();
  EXPECT_EQ(key.ID, m.id);
  EXPECT_EQ(key.Slot, 66u);
  EXPECT_EQ(key.Template, 28577u);
  EXPECT_EQ(player(1).inventory->LastID, m.id);

  EXPECT_EQ(
      count("SELECT count(*) FROM missions WHERE id=" + std::to_string(m.id) + " AND world_id=65536 AND owner_id=1"),
      1);
  EXPECT_EQ(count("SELECT count(*) FROM mission_keys WHERE item_id=mission_id AND mission_id=" + std::to_string(m.id)),
            1);
  // Here count() returns the selected slot itself, not a number of rows.
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id=" + std::to_string(m.id)), 66);
  ASSERT_FALSE(m.doors.empty());
  EXPECT_EQ(count("SELECT count(*) FROM mission_doors WHERE template=300140"), static_cast<int>(m.doors.size()));
  EXPECT_NE(m.doors[0].id, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM mission_encounters WHERE level=10 AND killed=0"), 2);
  // Each encounter also needs a character row, placed in the mission's own world 65536 and not in
  // the booth's playfield.
  EXPECT_EQ(count("SELECT count(*) FROM characters c JOIN mission_encounters e ON e.npc_id=c.id WHERE "
                  "c.playfield=65536"),
            2);

  const auto answers = received(1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(typeOf(answers[0]), 0x052E2F0Cu);
  EXPECT_EQ(getU32(bodyOf(answers[0]), 0), 28577u);
  EXPECT_EQ(getU32(bodyOf(answers[0]), 12), 1u);
  EXPECT_EQ(typeOf(answers[1]), missionJournalMessage);
  EXPECT_EQ(getU32(bodyOf(answers[1]), 12), m.id);  // after the words 1, 1 and 56003

  // A second acceptance of the same character is ignored: it holds one.
  client(1).missionOffer = box<pendingMissionOffer>::of(pendingMissionOffer{m.offer});
  // The offer was put back above because the first acceptance cleared it; the echo matches again,
  // so the mission already held is what stops this one.
  ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), acceptance(1)));
  EXPECT_EQ(player(1).missions.size(), 1u);
}

TEST_F(acceptanceTest, TheSeedsParityPicksTheRoomsAndMirrorsTheEncounters) {
  const auto rooms = [](std::uint32_t seed) {
    auto bytes = missionLayoutBytes(seed);
    EXPECT_TRUE(bytes) << bytes.error();
    auto layout = decodeMissionLayout(*bytes);
    EXPECT_TRUE(layout) << layout.error();
    return layout->rooms;
  };
  // Between the even seed 2 and the odd seed 7, the last two values trade rooms: 3, 2 and 1, 0
  // become 1, 0 and 3, 2.
  EXPECT_EQ(rooms(2), (std::vector<missionRoom>{{0, 0, 1, 3, 2}, {37, 0, 1, 1, 0}}));
  EXPECT_EQ(rooms(7), (std::vector<missionRoom>{{0, 0, 2, 1, 0}, {37, 0, 1, 3, 2}}));

  offered(1, 2);
  ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), acceptance(1)));
  offered(2, 7);
  zone->characters.at(2)->position = soloBoothAt;
  ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(2), acceptance(2)));
  const acceptedMission& even = *player(1).missions.at(0);
  const acceptedMission& odd = *player(2).missions.at(0);
  // Worlds are handed out in sequence, so two missions accepted one after the other never share
  // one.
  EXPECT_EQ(odd.world, even.world + 1);
  // Listed at (15, 2, 46) and (22, 2, 40).
  const auto evenAt = encounterPositions(even.id), oddAt = encounterPositions(odd.id);
  ASSERT_EQ(evenAt.size(), 2u);
  ASSERT_EQ(oddAt.size(), 2u);
  EXPECT_EQ(evenAt[0][0], 15);
  EXPECT_EQ(evenAt[0][2], 46);
  // The odd seed turns each position to x = 40 - x and z = 60 - z: (15, 46) becomes (25, 14) and
  // (22, 40) becomes (18, 20). The even seed keeps the listed values.
  EXPECT_EQ(oddAt[0][0], 25);
  EXPECT_EQ(oddAt[0][2], 14);
  EXPECT_EQ(oddAt[1][0], 18);
  EXPECT_EQ(oddAt[1][2], 20);
}

TEST_F(acceptanceTest, TheJournalCountsDownToZero) {
  acceptedMission m;
  m.id = 5;
  m.owner = 1;
  m.expiresAt = clk.wallNow() + std::chrono::seconds(172'800);
  const auto seconds = [&](wallTime at) {
    const auto packet = missionJournalPacket(gameTables(*zone), m, at);
    // Header, the words 1 and 1, the six words, a byte, the empty text, the
    // eight words, the empty reward, then the seconds in the tenth word.
    return getU32(packet, 36 + 8 + 24 + 1 + 5 + 32 + 4 + 36);
  };
  EXPECT_EQ(seconds(clk.wallNow() + std::chrono::minutes(10)), 172'200u);
  // One second past the expiry must give 0; an unsigned word would otherwise wrap to 4294967295.
  EXPECT_EQ(seconds(clk.wallNow() + std::chrono::seconds(172'801)), 0u);
}

}  // namespace
}  // namespace qv
