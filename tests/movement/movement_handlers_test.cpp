// The movement, posture and ready handlers on a zone without a database.
#include "movement/movement_handlers.hpp"

#include "movement/integration.hpp"
#include "movement/movement_packets.hpp"
#include "protocol/envelope.hpp"
#include "protocol/movement_records.hpp"

#include "geometry/scene_fixture.hpp"
#include "movement_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace qv {
namespace {

using namespace testing_session;

constexpr std::uint32_t poseMessage = 0x2D2B2169;
constexpr float pi = std::numbers::pi_v<float>;

// A native movement message of `size` bytes (at least 16).
std::vector<std::uint8_t> movement(std::uint32_t id, std::uint32_t action, vec3 p, quaternion q = {0, 0, 0, 1},
                                   float angle = 0, std::size_t size = 56) {
  // Fixed layout: type at 0, identity type at 4, character id at 8, the number 1 at 12, action at
  // 16, then eight floats from 20, so position is at 20 to 31, rotation at 32 to 47 and angle at
  // 48 to 51. The header is written without a check, hence the minimum of 16 bytes.
  std::vector<std::uint8_t> m(size);
  putU32(m, 0, movementMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 12, 1);
  const std::array<float, 8> fields{p[0], p[1], p[2], q[0], q[1], q[2], q[3], angle};
  if (size >= 20) putU32(m, 16, action);
  // Field i fills bytes 20 + 4i to 23 + 4i, and the guard drops a field that would not fit whole.
  // With 52 bytes the angle (i = 7) just fits, since 24 + 28 = 52.
  for (std::size_t i = 0; i < fields.size() && 24 + 4 * i <= size; ++i) {
    putU32(m, 20 + 4 * i, std::bit_cast<std::uint32_t>(fields[i]));
  }
  // Bytes behind the angle hold their own offset, 52 to 55 at the default size, so a relay that
  // lost or changed the tail would fail the byte comparison in the first test.
  for (std::size_t at = 52; at < size; ++at) m[at] = static_cast<std::uint8_t>(at);
  return m;
}

// The later layout's short pose message: header, compact base record of a
// turn, nothing after it.
std::vector<std::uint8_t> shortPose(std::uint32_t id, vec3 p) {
  // The native base record is an action (20) and seven floats, 4 + 28 = 32 bytes, with no angle.
  // Its compact form takes 15 bytes, which makes the whole message 16 + 15 = 31 bytes long.
  std::vector<std::uint8_t> native(32);
  putU32(native, 0, 20);
  const std::array<float, 7> fields{p[0], p[1], p[2], 0, 0, 0, 1};
  for (std::size_t i = 0; i < fields.size(); ++i) putU32(native, 4 + 4 * i, std::bit_cast<std::uint32_t>(fields[i]));
  auto compact = encodeMovementBase1491(native);
  std::vector<std::uint8_t> m(16);
  putU32(m, 0, poseMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 12, 1);
  m.insert(m.end(), compact->begin(), compact->end());
  return m;
}

std::vector<std::uint8_t> posture(std::uint32_t id, std::uint32_t action) {
  std::vector<std::uint8_t> m(36);
  putU32(m, 0, characterActionMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, id);
  putU32(m, 16, action);
  // A marker behind the action. The echo test reads it back from the received packets, which shows
  // that more than the action is carried over.
  putU32(m, 20, 0xABCD);
  return m;
}

// Each onlooker differs in one condition: 2 sees the mover and shares its playfield, 3 shares the
// playfield but does not see it, and 4 sees it but stands on another playfield. Only 2 may get the
// packet.
TEST(HandleMovement, IsRelayedToThoseWhoSeeTheMoverAndNotToIt) {
  movementZone z;
  z.add(1);
  z.add(2);
  z.add(3);  // does not see 1
  z.add(4, indoors);
  z.sees(2, 1);
  z.sees(4, 1);
  const auto m = movement(1, 1, {110, 10, 105});
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), m));
  EXPECT_EQ(z.player(1).position, (vec3{110, 10, 105}));
  const auto got = z.received(2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(typeOf(got[0]), movementMessage);
  EXPECT_EQ(getU32(got[0], identityTypeOffset), characterIdentity);
  EXPECT_EQ(getU32(got[0], identityInstanceOffset), 1u);
  // The headers are checked field by field above because they are not compared as a whole;
  // everything behind them must arrive byte for byte as the client sent it.
  EXPECT_EQ(std::vector<std::uint8_t>(got[0].begin() + messageHeaderSize, got[0].end()),
            std::vector<std::uint8_t>(m.begin() + 16, m.end()));
  for (std::uint32_t id : {1u, 3u, 4u}) EXPECT_TRUE(z.received(id).empty()) << id;
}

// A mission world of two linked rooms from a small room library (rooms 5
// and 6 of library 20, each 10 × 10 units with its floor at 1).
std::shared_ptr<sceneGeometry> missionGeometry(const gameContent& content, std::uint32_t world) {
  using namespace scenetest;
  // The two constants come to 10 and 88. Room 5 carries both in its links and room 6 only the
  // second, so a change to either must be made in the room list below as well.
  constexpr std::int16_t nearSide = (2 << 2) | 2;
  constexpr std::int16_t farSide = (22 << 2) | 0;
  const point at{0, 1, 0};
  tools::surfaceMesh floor;
  addFloor(floor, 1, -6, 4, -6, 4);
  worldFiles f;
  f.outdoor(outdoorID, 1, {});
  // A layout names rooms by their index in this list, so five filler rooms come first to put the
  // two used ones at 5 and 6. Only those two indexes are given a floor mesh.
  f.library(libraryID, 20, 10,
            {room({0, 0, 5, 5}, at), room({0, 0, 5, 5}, at), room({0, 0, 5, 5}, at), room({0, 0, 5, 5}, at),
             room({0, 0, 5, 5}, at), room({5, 5, 10, 10}, at, {{-1, nearSide}, {-1, farSide}}),
             room({5, 5, 10, 10}, at, {{-1, farSide}})},
            {{5, floor}, {6, floor}});
  f.add(resourceCollisionModel, 5002, tools::modelRecord(9, 9));
  auto g = geometryOf(f);
  // Only the address is stored, so the content must stay in place while the geometry uses it. The
  // mission test passes the content that is a member of its zone.
  g->content = &content;
  missionLayout layout;
  layout.library = libraryID;
  layout.width = 1;
  layout.depth = 2;
  layout.floorHeight = 4;
  // The entries differ in the room index and in the fourth number, 0 and 1, within a layout one
  // wide and two deep.
  layout.rooms = {{5, 0, 0, 0, 0}, {6, 0, 0, 1, 0}};
  // EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a function
  // that returns one. A failed layout therefore still reaches the caller, whose own ASSERT_NE on
  // the scene stops the test.
  EXPECT_FALSE(g->addMission(world, layout));
  return g;
}

// Three moves in a row: within the room, far outside, and into the linked room. Each starts from
// what the last one left, and the received packets add up over the whole test, so the counts below
// depend on the order.
TEST(HandleMovement, InAMissionSceneAMoveOutOfTheRoomsIsCorrectedForTheMoverAndTheViewers) {
  movementZone z;
  constexpr std::uint32_t world = 7000;
  PlayerBody body;
  body.Breed = 1;
  body.Sex = 2;
  body.Meshes = {5001, 5002, 5003};
  // Breed 1 and Sex 2 are the numbers the fixture's add packs into every appearance as 1 << 4 and
  // 2 << 7, together 272. Mesh 5002 is the one missionGeometry stores a collision model for.
  z.content.PlayerAppearances.Bodies.push_back(body);
  z.zone->geometry = missionGeometry(z.content, world);
  const auto scene = z.zone->geometry->mission(world);
  ASSERT_NE(scene, nullptr);
  // Half a unit from the room's position on both level axes, and 0.01 above the floor at height 1.
  const vec3 inside{scene->rooms[0].position[0] + 0.5f, 1.01f, scene->rooms[0].position[2] + 0.5f};
  for (std::uint32_t id : {1u, 2u}) {
    character& c = z.add(id, world);
    // add has already put the character at {100, 10, 100} and prepared it without geometry, so
    // geometry and position are set here, before the first message.
    c.geometry = z.zone->geometry;
    c.position = inside;
  }
  z.sees(2, 1);
  // A first step within the room is taken as it is.
  const vec3 step{inside[0] + 1, inside[1], inside[2]};
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 1, step)));
  EXPECT_EQ(z.player(1).position, step);
  // An accepted move sends the mover nothing. The viewer did get this one, which is why its
  // packets are counted to two further down.
  EXPECT_TRUE(z.received(1).empty());

  // Far outside every room: the mover stays where it stood.
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 1, {inside[0] + 40, 1.01f, inside[2]})));
  EXPECT_EQ(z.player(1).position, step);
  const auto own = z.received(1);
  ASSERT_EQ(own.size(), 1u);
  // A correction has the shape of a movement: the action first, then x, y and z at 4, 8 and 12
  // bytes behind it.
  EXPECT_EQ(getU32(own[0], messageHeaderSize), positionCorrectionAction);
  EXPECT_EQ(floatAt(own[0], messageHeaderSize + 4), step[0]);
  EXPECT_EQ(floatAt(own[0], messageHeaderSize + 12), step[2]);
  const auto seen = z.received(2);
  ASSERT_EQ(seen.size(), 2u);
  // The viewer's copy keeps the client's own action 1 and is not turned into a correction; only
  // the place in it is replaced by the one where the mover still stands.
  EXPECT_EQ(getU32(seen[1], messageHeaderSize), 1u);
  EXPECT_EQ(floatAt(seen[1], messageHeaderSize + 4), step[0]) << "never the place outside";
  EXPECT_EQ(floatAt(seen[1], messageHeaderSize + 12), step[2]);

  // Into the linked room the movement is taken and relayed as it came.
  const vec3 next{scene->rooms[1].position[0] + 0.5f, 1.01f, scene->rooms[1].position[2] + 0.5f};
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 2, next)));
  EXPECT_EQ(z.player(1).position, next);
  // The one packet is the correction from the move before.
  EXPECT_EQ(z.received(1).size(), 1u) << "no correction";
}

// Two kinds of refusal are told apart: a wrong length returns an error, while a message of
// acceptable length that may not be used is dropped without one. Neither reaches the viewer, who
// has a classic client in every row.
TEST(HandleMovement, LengthsAndLayouts) {
  struct testCase {
    const char* name;
    bool later;
    std::vector<std::uint8_t> message;
    std::string error;  // empty: accepted
    bool relayed;
  };
  auto truncated = [](std::vector<std::uint8_t> m, std::size_t n) {
    m.resize(n);
    return m;
  };
  auto retyped = [](std::vector<std::uint8_t> m, std::uint32_t type) {
    putU32(m, 0, type);
    return m;
  };
  // 52 bytes is the shortest native message taken, ending right behind the angle. The later
  // layout's message is built from the same 36 body bytes, packed into 17, so it is 16 + 17 = 33
  // bytes long.
  const auto native = movement(1, 1, {101, 10, 100}, {0, 0, 0, 1}, 0, 52);
  std::vector<std::uint8_t> compact(native.begin(), native.begin() + 16);
  auto record = encodeMovement1491(std::span(native).subspan(16));
  compact.insert(compact.end(), record->begin(), record->end());
  auto zeroRotationPose = shortPose(1, {101, 10, 100});
  // Clears bytes 23 to 30, the last eight of the 31, where the compact record holds the rotation.
  // The length stays right, so the message is dropped quietly and not reported as an error.
  std::fill(zeroRotationPose.begin() + 23, zeroRotationPose.begin() + 31, 0);
  const std::vector<testCase> cases{
      {"native of 52 bytes", false, native, "", true},
      {"native of 51 bytes", false, truncated(native, 51), "short character movement message", false},
      {"under a header", false, truncated(native, 15), "short character movement message", false},
      {"native 48-byte pose type from a classic client", false, retyped(truncated(native, 48), 0x25327751), "", false},
      {"later movement of 33 bytes", true, compact, "", true},
      {"later movement of 32 bytes", true, truncated(compact, 32), "short 14.9.1 movement message", false},
      {"later pose of 31 bytes", true, shortPose(1, {101, 10, 100}), "", true},
      {"later pose of 32 bytes", true,
       [&] {
         auto m = shortPose(1, {101, 10, 100});
         // One byte more than the 31 of a pose is already an error: its length must match exactly.
         m.push_back(0);
         return m;
       }(),
       "invalid pose movement length", false},
      {"later pose without rotation", true, zeroRotationPose, "", false},
      {"later pose for another character", true,
       [] {
         auto m = shortPose(1, {101, 10, 100});
         // The message names character 2 but arrives on the client of character 1.
         putU32(m, 8, 2);
         return m;
       }(),
       "", false},
  };
  for (const auto& tc : cases) {
    // A new zone for each row keeps the packets and the position of one case out of the next.
    movementZone z;
    z.add(1, outdoors, tc.later);
    z.add(2);
    z.sees(2, 1);
    const error err = handleMovement(*z.zone, z.client(1), tc.message);
    EXPECT_EQ(err ? err.message() : "", tc.error) << tc.name;
    EXPECT_EQ(z.received(2).size(), tc.relayed ? 1u : 0u) << tc.name;
    if (tc.relayed) {
      // Exact equality also for the later layout: these coordinates come through the compact
      // record unchanged.
      EXPECT_EQ(z.player(1).position, (vec3{101, 10, 100})) << tc.name;
    }
  }
}

TEST(HandleMovement, RefusesUnplaceableMovementsWithoutAnyChange) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Testing for finite numbers alone would let the last three through. 3.4e38 lies just below the
  // largest float, the square of 2e38 overflows a float, and {0, 0.01, 0, 0.01} has a length of
  // only about 0.014.
  const std::vector<std::pair<vec3, quaternion>> cases{
      {{nan, 10, 100}, {0, 0, 0, 1}},
      {{100, inf, 100}, {0, 0, 0, 1}},
      {{100, 10, -inf}, {0, 0, 0, 1}},
      {{105, 10, 100}, {0, 0, 0, 0}},
      {{105, 10, 100}, {0, nan, 0, 1}},
      {{105, 10, 100}, {0, 0, inf, 1}},
      // Beyond every playfield, and rotations far from unit length.
      {{3.4e38f, 14.75f, 3.4e38f}, {0, 0, 0, 1}},
      {{105, 10, 100}, {2e38f, 0, 2e38f, 0}},
      {{105, 10, 100}, {0, 0.01f, 0, 0.01f}},
  };
  for (const auto& [p, q] : cases) {
    movementZone z;
    z.add(1);
    z.add(2);
    z.sees(2, 1);
    // Action 1 ends a follow when it is accepted, so a target still set afterwards shows that the
    // refusal came before any change of state.
    z.player(1).followTarget = 2;
    const character before = z.player(1);
    ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 1, p, q)));
    const character& after = z.player(1);
    EXPECT_EQ(after.position, before.position);
    EXPECT_EQ(after.rotation, before.rotation);
    EXPECT_EQ(after.followTarget, 2u);
    EXPECT_EQ(*after.movement, *before.movement);
    EXPECT_TRUE(z.received(2).empty());
  }
}

TEST(HandleMovement, IgnoresWhatItMayNotTake) {
  struct testCase {
    const char* name;
    std::uint32_t action;
    std::function<void(movementZone&)> setUp;
  };
  const std::vector<testCase> cases{
      {"action 15", 15, [](movementZone&) {}},
      {"action 26 while not sneaking", 26, [](movementZone&) {}},
      {"action 32 while not sneaking", 32, [](movementZone&) {}},
      {"dead", 1, [](movementZone& z) { z.player(1).health = 0; }},
      {"not ready", 1, [](movementZone& z) { z.client(1)->ready = false; }},
      {"loading", 1, [](movementZone& z) { z.client(1)->loading = true; }},
      {"replaced client", 1,
       [](movementZone& z) {
         // Another connection of the same character, as ready as the first.
         z.zone->clients[1] = readyClient(1, z.client(1)->conn, false);
       }},
  };
  for (const auto& tc : cases) {
    movementZone z;
    z.add(1);
    z.add(2);
    z.sees(2, 1);
    // Taken before setUp runs. In the replaced client case the zone then holds another client
    // under id 1, and the handler must be called with the old one for the row to test anything.
    auto mover = z.client(1);
    tc.setUp(z);
    ASSERT_FALSE(handleMovement(*z.zone, mover, movement(1, tc.action, {120, 10, 100}))) << tc.name;
    EXPECT_EQ(z.player(1).position, (vec3{100, 10, 100})) << tc.name;
    EXPECT_TRUE(z.received(2).empty()) << tc.name;
  }
}

TEST(HandleMovement, SneakingActionsWhileSneaking) {
  movementZone z;
  z.add(1);
  // The mode is set directly, without a message. With it the handler accepts the very message that
  // the table above shows refused for action 26.
  movementOf(z.player(1)).components[0] = modeSneak;
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 26, {120, 10, 100})));
  EXPECT_EQ(z.player(1).position, (vec3{120, 10, 100}));
}

// The forward axis after a turn by `angle` from facing +z.
vec3 facingAfterTurn(float angle) {
  movementZone z;
  z.add(1);
  // The message carries the resting rotation and the unchanged position, so the angle alone
  // decides the new facing.
  EXPECT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 20, {100, 10, 100}, {0, 0, 0, 1}, angle)));
  return bodyAxes(z.player(1).rotation).first;
}

TEST(HandleMovement, TurnAnglesAreTakenWithinOneTurn) {
  // The angles of a pair lie whole turns apart: −π/2 + 2π = 3π/2, 5π/2 − 2π = π/2, −2π + 2π = 0
  // and −7π/2 + 4π = π/2.
  const std::vector<std::pair<float, float>> same{
      {-pi / 2, 3 * pi / 2}, {5 * pi / 2, pi / 2}, {-2 * pi, 0}, {-7 * pi / 2, pi / 2}};
  for (const auto& [a, b] : same) {
    const vec3 x = facingAfterTurn(a);
    const vec3 y = facingAfterTurn(b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], y[i], 1e-5) << a << " vs " << b;
  }
  // From facing +z, a quarter turn of +π/2 faces +x, one of −π/2 faces −x.
  for (const auto& [angle, x] : std::vector<std::pair<float, float>>{{pi / 2, 1}, {-pi / 2, -1}}) {
    const vec3 quarter = facingAfterTurn(angle);
    EXPECT_NEAR(quarter[0], x, 1e-5) << angle;
    EXPECT_NEAR(quarter[2], 0, 1e-5) << angle;
  }
}

TEST(HandleMovement, TurningKeepsTheFollowAndWalkingEndsIt) {
  movementZone z;
  z.add(1);
  z.add(2);
  z.player(1).followTarget = 2;
  // Both messages give the place where the character already stands, so it is the action, not a
  // change of position, that decides whether the follow goes on.
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 20, {100, 10, 100}, {0, 0, 0, 1}, 1)));
  EXPECT_EQ(z.player(1).followTarget, 2u);
  ASSERT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 1, {100, 10, 100})));
  EXPECT_EQ(z.player(1).followTarget, 0u);
  EXPECT_NE(movementOf(z.player(1)).forward, 0);
}

TEST(HandleMovement, SavesNothingWhenTheProfileIsUnchanged) {
  // The zone has no database writer: any write would fail the handler.
  movementZone z;
  z.add(1);
  // add stored the profile as saved, and a move of 30 units does not count as a change to it, so
  // no write is tried.
  EXPECT_FALSE(handleMovement(*z.zone, z.client(1), movement(1, 1, {130, 10, 100})));
  z.player(1).level = 9;  // a changed profile must be written
  EXPECT_TRUE(handleMovement(*z.zone, z.client(1), movement(1, 2, {131, 10, 100})));
}

// Unlike a movement, a posture also goes back to its sender. Character 3 sees the sender but is on
// the other playfield and gets nothing.
TEST(HandlePosture, SitsAndEchoesToTheSenderAndThePlayfield) {
  movementZone z;
  z.add(1);
  z.add(2);
  z.add(3, indoors);
  z.sees(2, 1);
  z.sees(3, 1);
  ASSERT_FALSE(handlePosture(*z.zone, z.client(1), posture(1, 86)));
  EXPECT_EQ(movementOf(z.player(1)).components[0], modeSit);
  for (std::uint32_t id : {1u, 2u}) {
    const auto got = z.received(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(typeOf(got[0]), characterActionMessage);
    EXPECT_EQ(getU32(got[0], identityInstanceOffset), 1u);
    EXPECT_EQ(getU32(got[0], messageHeaderSize), 86u);
    EXPECT_EQ(getU32(got[0], messageHeaderSize + 4), 0xABCDu);
  }
  EXPECT_TRUE(z.received(3).empty());
  ASSERT_FALSE(handlePosture(*z.zone, z.client(1), posture(1, 87)));
  // Only leaving the sitting mode is checked, not which mode follows it.
  EXPECT_NE(movementOf(z.player(1)).components[0], modeSit);
}

TEST(HandlePosture, IgnoredFromTheDead) {
  movementZone z;
  z.add(1).health = 0;
  ASSERT_FALSE(handlePosture(*z.zone, z.client(1), posture(1, 86)));
  EXPECT_NE(movementOf(z.player(1)).components[0], modeSit);
  // Not even the sender gets an echo, so its client is not told that the posture was taken.
  EXPECT_TRUE(z.received(1).empty());
}

TEST(HandleCharacterReady, FromALoadingClient) {
  movementZone z;
  character& flyer = z.add(1);
  z.add(2);
  z.sees(2, 1);
  z.client(1)->loading = true;
  // A flying character is shown in the air to everybody, itself included.
  movementOf(flyer).components[0] = modeFly;
  ASSERT_FALSE(handleCharacterReady(*z.zone, z.client(1)));
  EXPECT_FALSE(z.client(1)->loading);

  const auto own = z.received(1);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(typeOf(own[0]), characterReadyMessage);
  EXPECT_EQ(getU32(own[0], identityInstanceOffset), 1u);
  EXPECT_EQ(typeOf(own[1]), movementMessage);
  EXPECT_EQ(getU32(own[1], messageHeaderSize), positionCorrectionAction);

  const auto others = z.received(2);
  // More packets may lie between the two, so only the first and the last are pinned down: the
  // ready message must come before the correction.
  ASSERT_GE(others.size(), 2u);
  EXPECT_EQ(typeOf(others.front()), characterReadyMessage);
  EXPECT_EQ(typeOf(others.back()), movementMessage);
  EXPECT_EQ(getU32(others.back(), messageHeaderSize), positionCorrectionAction);
}

// Set up like the test before except for the loading flag, which add leaves unset. It is therefore
// the end of loading, not flying alone, that brings the correction.
TEST(HandleCharacterReady, FromALoadedClientOnlyTheReadyMessage) {
  movementZone z;
  movementOf(z.add(1)).components[0] = modeFly;
  z.add(2);
  z.sees(2, 1);
  ASSERT_FALSE(handleCharacterReady(*z.zone, z.client(1)));
  for (std::uint32_t id : {1u, 2u}) {
    const auto got = z.received(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(typeOf(got[0]), characterReadyMessage);
  }
}

TEST(HandleCharacterReady, IgnoredFromAClientNotReady) {
  movementZone z;
  z.add(1);
  z.client(1)->ready = false;
  // With loading set as well, a handler that looked only at that flag would clear it and send the
  // ready message.
  z.client(1)->loading = true;
  ASSERT_FALSE(handleCharacterReady(*z.zone, z.client(1)));
  EXPECT_TRUE(z.client(1)->loading);
  EXPECT_TRUE(z.received(1).empty());
}

}  // namespace
}  // namespace qv
