// Resurrection: a dead player comes back at its scanner or at its side's
// starting position, stored, shown 1 health and 1 nano and sent on with
// the teleport and the redirect.
#include "session/resurrection.hpp"

#include "geometry/terrain.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "gamedata/zone_links.hpp"

#include "geometry_writer.hpp"
#include "mortal_fixture.hpp"

namespace qv {
namespace {

constexpr std::uint32_t scanner = 3221226033;
constexpr std::uint32_t vitalsMessage = 0x445F2A0B, resurrectTeleportMessage = 0x43197D22;

std::uint32_t resurrectionTypeOf(const std::vector<std::uint8_t>& p) {
  return p.size() >= 24 && getU16(p, 2) == gameMessagePacketType ? getU32(p, 20) : 0;
}

struct resurrectionTest : mortalFixture {
  // Builds the body of a character action in 36 zeroed bytes. The character to revive is named at
  // offset 8, so passing another id makes a request that does not fit the client's own player.
  std::vector<std::uint8_t> revive(std::uint32_t id = player) {
    std::vector<std::uint8_t> m(36);
    putU32(m, 0, characterActionMessage);
    putU32(m, 4, 50000);
    putU32(m, 8, id);
    putU32(m, 16, 152);
    return m;
  }
  std::vector<std::uint32_t> sentTypes() {
    std::vector<std::uint32_t> out;
    for (const auto& p : splitPackets(conn->written())) out.push_back(resurrectionTypeOf(p));
    return out;
  }
};

TEST_F(resurrectionTest, ADeadPlayerComesBackAtItsScannerWithShockAboveLevel14) {
  // The scanner's own position and its arrival point differ, z 380 against 385, so the check below
  // shows that the player is put at the arrival point.
  content.Insurance.Scanners[scanner] = InsuranceScanner{
      .Template = 1, .Playfield = 705, .Position = {460, 16, 380}, .Arrival = {{460, 16.75f, 385}, {0, 0, 0, 1}}};
  c->resurrectionTerminal = scanner;
  // Set only so that the test can see it cleared: coming back at a scanner must not leave an old
  // return door behind.
  c->returnDoor = doorOrigin{705, 4};

  // A living character, or a request naming another character: nothing.
  ASSERT_FALSE(handleResurrection(*zone, client, revive()));
  c->health = 0;
  // The character is dead by now, so the only thing wrong with this request is the id. The empty
  // connection checked next covers both ignored requests.
  ASSERT_FALSE(handleResurrection(*zone, client, revive(8)));
  EXPECT_TRUE(conn->written().empty());

  c->fighting = 77;
  ASSERT_FALSE(handleResurrection(*zone, client, revive()));
  EXPECT_EQ(c->health, 1u);
  EXPECT_EQ(c->nano, 1u);
  EXPECT_EQ(c->fighting, 0u);
  EXPECT_EQ(c->resurrectionShock, 5000u);
  EXPECT_EQ(c->playfield, 705u);
  EXPECT_EQ(c->position, (vec3{460, 16.75f, 385}));
  EXPECT_FALSE(c->returnDoor);
  EXPECT_FALSE(zone->clients.contains(player));
  EXPECT_FALSE(client->ready);
  EXPECT_EQ(row("SELECT health || ',' || nano || ',' || playfield || ',' || resurrection_shock FROM characters "
                "WHERE id = 9"),
            "1,1,705,5000");
  const auto types = sentTypes();
  // The vitals and the teleport come first and the redirect last; other packets may lie between
  // them, hence "at least three".
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], vitalsMessage);
  EXPECT_EQ(types[1], resurrectTeleportMessage);
  EXPECT_EQ(types.back(), 0u) << "the reconnect redirect";
}

TEST_F(resurrectionTest, WithoutAScannerTheStartingPositionAndAReturnDoorThatLeadsThere) {
  const quaternion identity{0, 0, 0, 1};
  auto links = std::make_shared<zoneLinkTable>();
  auto& target = (*links)[std::string(targetLinkSet)];
  zoneDoor first;
  first.ID = 50;
  first.Rotation = identity;
  first.Destination = 705;
  target[950].Doors = {first};
  // On playfield 705, doors 4 and 9 lead to the starting playfield 950 and door 2 leads to 952.
  // Door 4 is the first that fits, and it is the one expected when the player's own door does not.
  for (auto [id, destination] : {std::pair{4u, 950u}, std::pair{9u, 950u}, std::pair{2u, 952u}}) {
    zoneDoor d;
    d.ID = id;
    d.Rotation = identity;
    d.Destination = destination;
    d.DestinationDoor = destination == 950 ? 50 : 0;
    target[705].Doors.push_back(d);
  }
  zone->zoneLinks = links;
  tools::terrainGrid g;
  g.playfield = 950;
  g.width = g.height = g.boundsWidth = g.boundsHeight = 10;
  g.spacing = 4;
  g.scale = 0.5f;
  // Flat ground of 11 × 11 = 121 samples, one more per side than the width of 10. A sample of 20
  // at scale 0.5 is a height of 10, so the expected y of 10.75 is 0.75 above the ground.
  g.samples.assign(121, 20);
  auto ground = parseTerrain(tools::terrainFile({g}));
  ASSERT_TRUE(ground);
  auto table = std::make_shared<terrainTable>();
  static_cast<terrainMap&>(*table) = std::move(*ground);
  zone->terrain = table;

  struct row {
    const char* name;
    std::uint16_t level;
    std::optional<doorOrigin> own;
    doorOrigin expected;
    std::uint32_t shock;
  };
  // Levels 14 and 15 lie on either side of the limit: 14 gives no shock and 15 gives 5000.
  for (const row& r : {row{"own door leads to the start: kept", 14, doorOrigin{705, 9}, {705, 9}, 0},
                       row{"own door leads elsewhere: the start's", 14, doorOrigin{705, 2}, {705, 4}, 0},
                       row{"no door of its own", 15, std::nullopt, {705, 4}, 5000}}) {
    SCOPED_TRACE(r.name);
    c->playfield = 950;
    c->health = 0;
    c->level = r.level;
    c->resurrectionShock = 0;
    c->returnDoor = r.own;
    // The previous row's revival removed the client and cleared its ready flag, so both are
    // restored before the next request.
    client->ready = true;
    zone->clients[player] = client;
    ASSERT_FALSE(handleResurrection(*zone, client, revive()));
    EXPECT_EQ(c->health, 1u);
    EXPECT_EQ(c->playfield, 950u);
    EXPECT_EQ(c->position, (vec3{0, 10.75f, 2.5f}));
    ASSERT_TRUE(c->returnDoor);
    EXPECT_EQ(*c->returnDoor, r.expected);
    EXPECT_EQ(c->resurrectionShock, r.shock);
  }
}

}  // namespace
}  // namespace qv
