// Where a moving player is about to go: doors (the nearest, the earlier of
// two equally near, return doors, arrival doors, refused doors told once per
// approach) and zone borders (inside a portal beyond the border's ends, an
// arrival segment without length).
#include "session/zone_crossing.hpp"

#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "gamedata/zone_links.hpp"
#include "geometry/terrain.hpp"
#include "movement/movement.hpp"
#include "item_rules/inventory_saves.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_types.hpp"
#include "world/character_stats.hpp"

#include "../world/item_player.hpp"

#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Playfield 1: doors 11 and 12 at the same distance from (10, 0, 12), both
// to playfield 2; door 13 refuses low levels; door 14 is a return door; door
// 15 has an arrival point; door 16 names a door that does not exist.
// Playfield 2: door 21 faces +x. Playfield 3: a border to 4 along x = 100
// with its portal, one to 5 whose arrival segment has no length, and one to
// 6, whose ground lies at height 20.
constexpr const char* links = R"(
original:
  1:
    doors:
      - {id: 11, position: [10, 0, 11], rotation: [0, 0, 0, 1], destination: 2, destination_door: 21}
      - {id: 12, position: [10, 0, 13], rotation: [0, 0, 0, 1], destination: 2, destination_door: 22}
      - {id: 13, position: [50, 0, 50], rotation: [0, 0, 0, 1], destination: 2, destination_door: 21, requirements: [{stat: 54, value: 4, operator: 2}], refusal_message: "Not yet."}
      - {id: 14, position: [80, 0, 80], rotation: [0, 0, 0, 1], destination: 2, destination_door: 22, return: true}
      - {id: 15, position: [120, 0, 120], rotation: [0, 0, 0, 1], destination: 2, arrival: {position: [7, 8, 9], rotation: [0, 1, 0, 0]}}
      - {id: 16, position: [160, 0, 160], rotation: [0, 0, 0, 1], destination: 2, destination_door: 99}
  2:
    doors:
      - {id: 21, position: [30, 5, 30], rotation: [0, 0.70710677, 0, 0.70710677], destination: 1, destination_door: 11}
      - {id: 22, position: [60, 5, 60], rotation: [0, 0, 0, 1], destination: 1, destination_door: 12}
  3:
    walls:
      - {start: [100, 0, 0], end: [100, 0, 50], destination: 4, destination_index: 0, arrival_start: [2, 3, 0], arrival_end: [2, 3, 50]}
      - {start: [200, 0, 0], end: [200, 0, 50], destination: 5, destination_index: 0, arrival_start: [2, 3, 7], arrival_end: [2, 9, 7]}
      - {start: [300, 0, 0], end: [300, 0, 50], destination: 6, destination_index: 0, arrival_start: [50, 3, 0], arrival_end: [50, 3, 50]}
    portals:
      - {polygon: [[96, 0, -20], [100, 0, -20], [100, 0, 70], [96, 0, 70]], destination: 4, destination_index: 0}
)";

class ZoneCrossingTest : public zoneTest {
 protected:
  void SetUp() override {
    zoneTest::SetUp();
    auto table = decodeZoneLinks(links);
    ASSERT_TRUE(table) << table.error().message();
    zone->zoneLinks = std::make_shared<const zoneLinkTable>(std::move(*table));
    c.id = 7;
    c.rotation = {0, 0, 0, 1};
    c.appearance = 1 << 4;
    c.level = 1;
    c.profession = 1;
    c.stats = defaultCharacterStats(*zone->statTables, 1);
    c.health = 10;
  }

  std::optional<userData> at(std::uint32_t playfield, vec3 p) {
    c.playfield = playfield;
    c.position = p;
    auto d = zoneDestination(*zone, c, client);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : std::nullopt;
  }

  character c;
  worldClient client;
};

TEST_F(ZoneCrossingTest, DoorsLeadInFrontOfTheirDestinationDoor) {
  struct {
    const char* name;
    vec3 from;
    std::optional<doorOrigin> returnDoor;
    std::uint32_t playfield;
    vec3 to;
    std::optional<doorOrigin> nowReturn;
  } cases[] = {
      // 2.5 along door 21's facing (+x), its height kept.
      {"equally near: the earlier door", {10, 0, 12}, std::nullopt, 2, {32.5f, 5, 30}, doorOrigin{1, 11}},
      {"return door without a return door", {80, 1, 80}, std::nullopt, 2, {60, 5, 62.5f}, std::nullopt},
      {"return door with one", {80, 1, 80}, doorOrigin{2, 21}, 2, {32.5f, 5, 30}, std::nullopt},
      {"arrival door within its plane", {120, 0, 120.5f}, std::nullopt, 2, {7, 8, 9}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.returnDoor = tc.returnDoor;
    client.enteredDoor = {};
    const auto d = at(1, tc.from);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Playfield, tc.playfield);
    EXPECT_NEAR(d->Position[0], tc.to[0], 1e-4);
    EXPECT_NEAR(d->Position[1], tc.to[1], 1e-4);
    EXPECT_NEAR(d->Position[2], tc.to[2], 1e-4);
    EXPECT_EQ(d->ReturnDoor, tc.nowReturn);
  }
  // Off an arrival door's plane, and beyond reach, nothing happens.
  EXPECT_FALSE(at(1, {120, 0, 121}));
  EXPECT_EQ(client.enteredDoor, doorOrigin{});
  EXPECT_FALSE(at(1, {10, 9, 10}));
  // A door whose destination door is missing leads nowhere.
  EXPECT_FALSE(at(1, {160, 0, 160}));
}

TEST_F(ZoneCrossingTest, ARefusalIsToldOncePerApproach) {
  EXPECT_FALSE(at(1, {50, 0, 50}));
  EXPECT_FALSE(at(1, {50.5f, 0, 50}));
  EXPECT_EQ(client.doorMessages, std::vector<std::string>{"Not yet."});
  EXPECT_FALSE(at(1, {40, 0, 40}));
  EXPECT_FALSE(at(1, {50, 0, 50}));
  EXPECT_EQ(client.doorMessages, (std::vector<std::string>{"Not yet.", "Not yet."}));
  c.level = 5;
  EXPECT_TRUE(at(1, {50, 0, 50}));
}

TEST_F(ZoneCrossingTest, BordersLeadAlongTheirArrivalSegment) {
  // On the border, a fifth of the way along: 8 to the left of the arrival
  // segment's direction (+z) is −x.
  auto d = at(3, {100.5f, 0, 10});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Playfield, 4u);
  EXPECT_NEAR(d->Position[0], 2 - 8, 1e-4);
  EXPECT_NEAR(d->Position[1], 3, 1e-4);
  EXPECT_NEAR(d->Position[2], 10, 1e-4);
  // Inside the portal beyond the border's end: the end of the arrival segment.
  d = at(3, {98, 0, 65});
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->Position[2], 50, 1e-4);
  // Near the border's end but outside the portal: nothing.
  EXPECT_FALSE(at(3, {101, 0, 60}));
  // An arrival segment without horizontal length is never used.
  EXPECT_FALSE(at(3, {200, 0, 10}));
}

TEST_F(ZoneCrossingTest, ABorderCrossingOverTerrainLandsHalfAMetreAboveTheGround) {
  terrain flat;
  flat.width = flat.height = flat.boundsWidth = flat.boundsHeight = 10;
  flat.spacing = 10;
  flat.scale = 1;
  flat.heights.assign(11 * 11, 20);
  auto table = std::make_shared<terrainTable>();
  table->emplace(6, std::move(flat));
  zone->terrain = table;
  struct approach {
    const char* name;
    std::uint8_t mode;
    float height;  // the crosser's own height
    float lands;
  };
  for (const approach& k : {approach{"walking", 0, 0, 20.5f}, approach{"flying high", modeFly, 90, 90},
                            approach{"flying below the ground", modeFly, 5, 20.5f}}) {
    SCOPED_TRACE(k.name);
    c.movement = box<playerMovement>::of();
    c.movement->components[0] = k.mode;
    const auto d = at(3, {300.5f, k.height, 10});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Playfield, 6u);
    EXPECT_NEAR(d->Position[0], 42, 1e-4);
    EXPECT_NEAR(d->Position[1], k.lands, 1e-4);
    EXPECT_NEAR(d->Position[2], 10, 1e-4);
  }
}

// The 100 ms step: a moving player on a border crosses (stored in its new
// playfield and told to go there); one standing still on it stays.
TEST_F(ZoneCrossingTest, TheCrossingStepMovesAMovingPlayerOverTheBorderOnly) {
  zone->playfield = 3;
  for (const std::uint32_t id : {7u, 8u}) {
    auto p = addItemPlayer(*zone, id, "Walker" + std::to_string(id), {300.5f, 0, 10});
    p->playfield = 3;
    p->movement = box<playerMovement>::of();
    ASSERT_FALSE(saveInventory(*zone, *p, playerInventory{}));
    connect(id);
  }
  zone->characters.at(7)->movement->forward = 1;  // walking
  advanceZoneCrossings(*zone, now());

  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id = 7"), 6);
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id = 8"), 3) << "standing still";
  const auto told = [&](std::uint32_t id) {
    return std::ranges::any_of(received(id), [](const auto& p) { return getU32(p, 20) == teleportMessage; });
  };
  EXPECT_TRUE(told(7));
  EXPECT_FALSE(told(8));
}

// Runs `fn` on the chat task.
class chatProbe final : public chatCommand {
 public:
  explicit chatProbe(std::function<error(chatState&)> f) : fn(std::move(f)) {}
  error execute(chatState& state) override { return fn(state); }
  std::function<error(chatState&)> fn;
};

// A refused door's text reaches chat through the crossing step: kept there
// for the player's next chat login, since it has no chat connection.
TEST_F(ZoneCrossingTest, TheCrossingStepHandsADoorsRefusalToChat) {
  std::map<std::uint32_t, chatPerson> persons;
  persons[7].id = 7;
  auto chatTask = newChatRuntime(nullptr, databaseWriter(), std::move(persons));
  ASSERT_TRUE(chatTask) << chatTask.error().message();
  zone->chatService = *chatTask;
  zone->playfield = 1;
  auto p = addItemPlayer(*zone, 7, "Walker", {50, 0, 50});
  p->playfield = 1;
  p->level = 1;
  p->movement = box<playerMovement>::of();
  p->movement->forward = 1;
  worldClient& walker = connect(7);

  const auto pending = [&] {
    std::vector<std::string> out;
    EXPECT_FALSE(zone->chatService->call(std::make_shared<chatProbe>([&](chatState& s) {
      out = s.people.at(7).pending;
      return error{};
    })));
    return out;
  };
  advanceZoneCrossings(*zone, now());  // the door refuses: the text waits on the client
  EXPECT_EQ(walker.doorMessages, std::vector<std::string>{"Not yet."});
  EXPECT_TRUE(pending().empty());
  advanceZoneCrossings(*zone, now());  // and goes to chat on the next step, once
  EXPECT_TRUE(walker.doorMessages.empty());
  EXPECT_EQ(pending(), std::vector<std::string>{"Not yet."});
  advanceZoneCrossings(*zone, now());
  EXPECT_EQ(pending(), std::vector<std::string>{"Not yet."});
  EXPECT_EQ(p->playfield, 1u) << "refused";
  zone->chatService->stop();
}

}  // namespace
}  // namespace qv
