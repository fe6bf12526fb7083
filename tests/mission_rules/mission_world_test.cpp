// The way into a mission world and out of it: the entrance statels, the
// entrance opened by a carried key, the exit, and the playfield message of
// a character inside.
#include "mission_rules/mission_doors.hpp"
#include "mission_rules/mission_travel.hpp"
#include "mission_rules/mission_world.hpp"
#include "missions/accepted_mission.hpp"
#include "movement/movement.hpp"
#include "session/envelope.hpp"
#include "session/replacement.hpp"
#include "session/world_items.hpp"

#include "mission_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qv {
namespace {

// The distances in the cases below are taken from this point: 1.9 along x still enters, 2 along x
// does not, and neither does 8 in height.
constexpr vec3 entranceAt{600, 16, 600};  // of the solo booth's mission

// Builds the binary list that the parser walks: a count word, then 17 words or 68 bytes per entry.
// One entry therefore gives 4 + 68 = 72 bytes, which the cutting cases rely on.
std::string statelRecord(const std::vector<std::array<std::uint32_t, 17>>& entries) {
  std::string out;
  const auto word = [&](std::uint32_t v) {
    // Lowest byte first, whatever the byte order of the host: 64 becomes 40 00 00 00 in
    // hexadecimal.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  word(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries)
    for (std::uint32_t v : e) word(v);
  return out;
}

TEST(missionEntranceTest, TheStatelListIsCheckedAsItIsWalked) {
  // Stores the bits of a float in a word unchanged, so positions and rotations can sit in the same
  // array as the integers.
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  // length, type, id, 4 words, position, rotation words 9-12, 2 words, trailing length
  const std::array<std::uint32_t, 17> other{64, 56006, 8, 0, 0, 0, 0, f(1), f(2), f(3), 0, 0, 0, 0, 0, 0, 0};
  // Placed second, so the parser has to step over the entry with id 8 before it can match id 9.
  const std::array<std::uint32_t, 17> wanted{64,    56006,   9,        0,         0,    0, 0, f(10), f(20),
                                             f(30), f(0.5f), f(0.25f), f(0.125f), f(1), 0, 0, 0};
  auto found = parseMissionEntrance(statelRecord({other, wanted}), 705, 9);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->position, (vec3{10, 20, 30}));
  // The record holds the rotation as 0.5, 0.25, 0.125, 1 and the result has the four in reverse
  // order. Four different values make a swapped pair show up.
  EXPECT_EQ(found->rotation, (quaternion{1, 0.125f, 0.25f, 0.5f}));

  auto shortEntry = other;
  shortEntry[0] = 63;
  auto badFraming = other;
  badFraming[16] = 4;
  struct row {
    const char* name;
    std::string record;
    const char* message;
  };
  // Each record breaks one rule. The missing length is a count of 1 with nothing behind it; the
  // cut to 60 bytes leaves 52 after the count and the length word, fewer than the 64 announced.
  const std::vector<row> rows{
      {"no count", std::string(3, '\0'), "truncated statel list"},
      {"a missing length", statelRecord({}).replace(0, 1, "\x01"), "truncated statel length"},
      {"a length of 63", statelRecord({shortEntry}), "invalid statel length"},
      {"a length beyond the record", statelRecord({other}).substr(0, 60), "invalid statel length"},
      {"a trailing length that does not fit", statelRecord({badFraming}), "invalid statel descriptor framing"},
      {"no such entrance", statelRecord({other}), "missing mission entrance 705/9"},
  };
  for (const row& r : rows) {
    // The search is for id 9 throughout, while the records hold at most id 8. The last row is thus
    // well formed, is walked to its end and fails just because nothing matched.
    auto got = parseMissionEntrance(r.record, 705, 9);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.message) << r.name;
  }
}

struct missionWorldTest : missionZoneTest {
  // Player `id` with an accepted mission of the solo booth.
  const acceptedMission& accepted(std::uint32_t id) {
    addPlayer(id);
    EXPECT_FALSE(handleMissionOffers(*zone, zone->clients.at(id), missionRequest(id, soloBooth)));
    EXPECT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(id), acceptance(id)));
    received(id);
    return *player(id).missions.at(0);
  }
  // The player walking forward at `at` on `playfield`.
  void walking(std::uint32_t id, vec3 at, std::uint32_t playfield = 705) {
    // Sets the fields directly, without the replace pipeline, so a case can put the player
    // anywhere without causing an entry or an exit.
    character& c = player(id);
    c.playfield = playfield;
    c.position = at;
    playerMovement m;
    // Forward movement is what tells this from the standing player, for whom no destination is
    // given.
    m.forward = 1;
    c.movement = box<playerMovement>::of(m);
  }
  // Moves the player to `to` through the replace pipeline; its client comes
  // back ready, as after the redirect.
  void move(std::uint32_t id, const userData& to) {
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on
    // after it.
    ASSERT_FALSE(updateUser(*zone, to));
    zone->clients[id] = readyClient(id, conns[id], true);
  }
  // Keeps two outcomes apart: an error fails the expectation here, while an empty optional means
  // that the player goes nowhere. A caller's EXPECT_FALSE can therefore not pass unnoticed on an
  // error.
  std::optional<userData> destination(std::uint32_t id) {
    auto d = missionDestination(*zone, player(id), client(id));
    EXPECT_TRUE(d) << d.error();
    return d ? *d : std::nullopt;
  }
};

TEST_F(missionWorldTest, TheKeyOpensTheEntranceIntoTheSceneAndTheExitLeadsBack) {
  const acceptedMission& m = accepted(1);
  // Standing still at the entrance does not enter.
  player(1).position = entranceAt;
  // A default movement, without the forward value that walking() sets; the position alone is not
  // enough to enter.
  player(1).movement = box<playerMovement>::of();
  EXPECT_FALSE(destination(1));

  walking(1, {601.9f, 16, 600});
  const auto in = destination(1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Playfield, m.world);
  const auto scene = zone->geometry->mission(m.world);
  ASSERT_TRUE(scene);
  ASSERT_TRUE(scene->entrance);
  // Compares addresses, not contents: roomAt has to answer the very element of the scene's room
  // list that the entrance index names.
  EXPECT_EQ(scene->roomAt(in->Position), &scene->rooms[*scene->entrance]);

  // The limit itself is outside: 1.9 away enters and exactly 2 does not.
  walking(1, {602, 16, 600});
  EXPECT_FALSE(destination(1));
  // Height counts too. The player is right above the entrance in x and z, but 8 units up.
  walking(1, {600, 24, 600});
  EXPECT_FALSE(destination(1));

  // Inside, the exit's neighbourhood leads out before the entrance.
  const vec3 exit = scene->exitPosition;
  walking(1, {exit[0] + 1.99f, exit[1], exit[2]}, m.world);
  const auto out = destination(1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Playfield, 705u);
  EXPECT_FLOAT_EQ(out->Position[0], 600);
  // The way out ends 2.5 units from the entrance along z, so the player does not arrive on the
  // entrance point itself.
  EXPECT_FLOAT_EQ(out->Position[2], 602.5f);
  // The same exclusive limit as at the entrance: 1.99 from the exit leads out and 2 does not.
  walking(1, {exit[0] + 2, exit[1], exit[2]}, m.world);
  EXPECT_FALSE(destination(1));
}

TEST_F(missionWorldTest, OnlyAKeyInTheGeneralInventoryOfOneNearbyMissionOpens) {
  const acceptedMission& m = accepted(1);
  walking(1, entranceAt);
  // Shows that the set-up does open the entrance, so each refusal below comes from the one thing
  // changed before it.
  ASSERT_TRUE(destination(1));

  // The key moved to the bank no longer opens.
  ASSERT_FALSE(db->exec("UPDATE item_locations SET slot=3, player_id=NULL, bank_player_id=1 WHERE item_id=?", m.id));
  // Just the database row was changed, not the inventory in memory, and the answer follows it. The
  // key's item id is the mission id, which is why m.id selects the row.
  EXPECT_FALSE(destination(1));
  // Back to slot 70 of the player's own inventory. Opening again proves that the refusal came from
  // the key's place and left nothing behind.
  ASSERT_FALSE(db->exec("UPDATE item_locations SET slot=70, player_id=1, bank_player_id=NULL WHERE item_id=?", m.id));
  ASSERT_TRUE(destination(1));

  // An expired mission or a completed one lets nobody in.
  zone->missionExpiry[0]->completed = true;
  EXPECT_FALSE(destination(1));
  // Cleared before the clock moves, so that the next refusal can come from the expiry alone.
  zone->missionExpiry[0]->completed = false;
  // 172,800 seconds are 48 hours, which takes the clock past the end of the mission.
  clk.advance(std::chrono::seconds(172'800));
  EXPECT_FALSE(destination(1));
}

TEST_F(missionWorldTest, InsideAMissionWorldTheJoinSendsTheMissionPlayfield) {
  const acceptedMission& m = accepted(1);
  player(1).playfield = m.world;
  auto packet = playerPlayfieldPacket(*zone, player(1));
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(getU32(*packet, 20), 0x5F4B1A39u);
  EXPECT_EQ(getU32(*packet, 24), 40016u);
  EXPECT_EQ(getU32(*packet, 28), m.world);
  // The body: a word, the position, a byte, then the kind of playfield.
  EXPECT_EQ(getU32(*packet, 36 + 17), 51105u);
  // The same character on an ordinary playfield, so the two packets can be compared in the field
  // that tells them apart.
  player(1).playfield = 705;
  packet = playerPlayfieldPacket(*zone, player(1));
  ASSERT_TRUE(packet) << packet.error();
  // The offset is 4 + 12 + 1 = 17 bytes into the body, which starts at byte 36. It reads 51105 in
  // a mission world and 51100 here.
  EXPECT_EQ(getU32(*packet, 36 + 17), 51100u);
}

TEST_F(missionWorldTest, InsideAMissionWorldEachPassageDoorIsShownOpen) {
  const acceptedMission& m = accepted(1);
  character& c = player(1);
  // Outside a mission world the answer is an empty list, not an error, so a caller needs no check
  // of its own.
  auto none = missionDoorPackets(*zone, c);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << "outside a mission world";

  c.playfield = m.world;
  auto shown = missionDoorPackets(*zone, c);
  ASSERT_TRUE(shown) << shown.error();
  const auto scene = zone->geometry->mission(m.world);
  ASSERT_TRUE(scene);
  // One door for each link of the scene; the error cases further down break this rule on purpose.
  ASSERT_EQ(m.doors.size(), scene->links.size());
  // Each door takes two packets next to each other, its placement and then its status, so door i
  // is found at 2i and 2i + 1.
  ASSERT_EQ(shown->size(), 2 * m.doors.size());
  for (std::size_t i = 0; i < m.doors.size(); ++i) {
    const auto& door = (*shown)[2 * i];
    const auto& status = (*shown)[2 * i + 1];
    // The link is looked up by the door's stored passage, not by i, so the order of the door list
    // need not be that of the links.
    const roomLink& link = scene->links[m.doors[i].passage];
    EXPECT_EQ(getU32(door, 20), 0x365A5071u);
    EXPECT_EQ(getU32(door, 24), 51016u);
    EXPECT_EQ(getU32(door, 28), m.doors[i].id);
    const auto at = [&](std::size_t offset) { return std::bit_cast<float>(getU32(door, 36 + offset)); };
    EXPECT_EQ((vec3{at(12), at(16), at(20)}), link.position);
    // The direction counts quarter turns, and a rotation about the y axis stores the sine and
    // cosine of half the angle. Direction 1 is 90 degrees, so both values are sin 45° = cos 45° =
    // 0.7071.
    EXPECT_FLOAT_EQ(at(28), static_cast<float>(std::sin(link.direction * std::numbers::pi / 4)));
    EXPECT_FLOAT_EQ(at(36), static_cast<float>(std::cos(link.direction * std::numbers::pi / 4)));
    EXPECT_EQ(getU32(door, 36 + 40), m.world);
    EXPECT_EQ(getU32(status, 20), 0x4C7D403Bu);
    EXPECT_EQ(getU32(status, 28), m.doors[i].id);
    EXPECT_EQ(status[36 + 5], 1) << "shown open";
  }

  // A stored door list that does not fit the scene fails the scene.
  acceptedMission& held = *zone->missionExpiry.at(0);
  const auto doors = held.doors;
  // One door fewer than there are links, so the count no longer matches and no packets come back,
  // not even for the doors that remain.
  held.doors.pop_back();
  auto incomplete = missionDoorPackets(*zone, c);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "mission " + std::to_string(m.id) + " has incomplete passage doors");
  // The full list is restored first; otherwise the wrong count would be reported again and the bad
  // passage would not be reached.
  held.doors = doors;
  // The size of the link list is one past its last valid index, the smallest passage that has no
  // link.
  held.doors.back().passage = static_cast<std::uint32_t>(scene->links.size());
  auto unpaired = missionDoorPackets(*zone, c);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message(), "mission door " + std::to_string(doors.back().id) + " has no paired passage");
}

TEST_F(missionWorldTest, TheFirstEntryPlacesTheObjectiveFiveUnitsInsideTheLastRoom) {
  const acceptedMission& m = accepted(1);
  EXPECT_EQ(m.objective, 0u) << "without a world directory the first entry stages it";
  walking(1, entranceAt);
  auto in = destination(1);
  ASSERT_TRUE(in);
  move(1, *in);

  // Read again from the zone after the entry, and compared below with the player's own mission,
  // since both have to name the same objective.
  const acceptedMission& held = *zone->missionExpiry.at(0);
  const std::uint32_t objective = held.objective;
  ASSERT_NE(objective, 0u);
  EXPECT_EQ(player(1).missions.at(0)->objective, objective);
  ASSERT_TRUE(zone->worldItems.contains(objective));
  const worldItem placed = zone->worldItems.at(objective);
  EXPECT_EQ(placed.mission, m.id);
  EXPECT_EQ(zone->items.at(objective),
            (itemRecord{.Type = 51005, .Template = 300150, .Quality = 5, .Count = 1, .Ammo = 0, .Slots = {}}));

  // On the floor of the last room, 5 units in from its portal.
  const auto scene = zone->geometry->mission(m.world);
  ASSERT_TRUE(scene);
  const placedRoom& last = scene->rooms.back();
  EXPECT_EQ(scene->roomAt(placed.position), &last);
  vec3 ground{}, normal{};
  // The floor query starts 1 unit above the item and writes the ground point and normal to its
  // arguments. The item has to lie 0.01 above that ground: 10.01 over a floor at 10.
  scene->floor(ground, normal, vec3{placed.position[0], placed.position[1] + 1, placed.position[2]});
  EXPECT_FLOAT_EQ(placed.position[1], ground[1] + 0.01f);
  const auto& doors = last.roomTemplate->doors;
  // A first value of -1 marks the door entry whose second value is the index of the room's portal.
  const auto portal = std::ranges::find_if(doors, [](const auto& d) { return d.first == -1; });
  ASSERT_NE(portal, doors.end());
  const vec3 opening = scene->portal(last, static_cast<std::uint16_t>(portal->second)).second;
  // Measured in x and z alone, as the heights of the portal and the item may differ. The tolerance
  // covers float rounding.
  EXPECT_NEAR(std::hypot(placed.position[0] - opening[0], placed.position[2] - opening[2]), 5, 1e-4);

  const std::string row = " WHERE item_id=" + std::to_string(objective);
  // The placement has to be in the database as well as in memory: the item row names the mission
  // and the mission row names the item.
  EXPECT_EQ(count("SELECT mission_id FROM item_locations" + row), static_cast<int>(m.id));
  EXPECT_EQ(count("SELECT objective_id FROM missions WHERE id=" + std::to_string(m.id)), static_cast<int>(objective));
  player(1).playfield = m.world;
  auto shown = worldItemPackets(*zone, player(1));
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(getU32(shown->front(), 28), objective);

  // Out and in again: the objective stays the one placed.
  const vec3 exit = scene->exitPosition;
  walking(1, exit, m.world);
  auto out = destination(1);
  ASSERT_TRUE(out);
  move(1, *out);
  walking(1, entranceAt);
  in = destination(1);
  ASSERT_TRUE(in);
  move(1, *in);
  EXPECT_EQ(zone->missionExpiry.at(0)->objective, objective);
  // Counting the mission's items catches a second objective placed on re-entry, which the
  // unchanged id alone would not show.
  EXPECT_EQ(std::ranges::count_if(zone->worldItems, [&](const auto& w) { return w.second.mission == m.id; }), 1);
}

}  // namespace
}  // namespace qv
