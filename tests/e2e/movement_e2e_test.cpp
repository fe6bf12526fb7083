// Movement and who sees whom with the real executable: scripted clients join
// playfield 950, where the default characters stand a few units apart, and
// move; the others receive the movements of the characters they see, and
// only of those.
#include "e2e/world_e2e.hpp"

#include <bit>

namespace qv::testing {
namespace {

constexpr std::uint32_t walkTestMessage = 0x54111123;
constexpr std::uint32_t shortPoseMessage = 0x2D2B2169;
constexpr std::uint32_t movementWalkForward = 1;
constexpr std::uint32_t movementStopForward = 2;
constexpr std::uint32_t turn = 20;

// Near where the default characters stand.
constexpr float movementHomeX = 52.625f, movementHomeY = 14.75f, movementHomeZ = 56.875f;

std::string movementF32(float v) { return be32(std::bit_cast<std::uint32_t>(v)); }
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A native movement body: the action, the position, an upright rotation and
// a zero turn angle.
std::string movementMovementBody(std::uint32_t action, float x, float y, float z) {
  return be32(action) + movementF32(x) + movementF32(y) + movementF32(z) + movementF32(0) + movementF32(0) +
         movementF32(0) + movementF32(1) + movementF32(0);
}

std::string bodyOf(const packetBytes& p) { return std::string(p.begin() + 36, p.end()); }

struct MovementE2E : worldE2E {
  std::uint32_t a = 0, b = 0;
  std::optional<gameClient> first, second;

  // A and B in the world, each seeing the other, both done loading.
  void joinTwo() {
    start();
    a = newCharacter();
    b = newCharacter();
    ASSERT_NE(a, b);
    select(a);
    first.emplace(joinWorld(a));
    (void)readUntil(*first, gameTimeMessage, a);
    select(b);
    second.emplace(joinWorld(b));
    const auto pictureB = readUntil(*second, gameTimeMessage, b);
    ASSERT_TRUE(contains(pictureB, characterMessage, a)) << server->output();
    (void)readUntil(*first, characterMessage, b);
    ASSERT_FALSE(first->send(gameFrame(characterReadyMessage, a, "")));
    // Taken before anything either sends later on the same connection.
    ASSERT_FALSE(second->send(gameFrame(characterReadyMessage, b, "")));
  }
  void moveA(std::uint32_t action, float x, float z) {
    ASSERT_FALSE(first->send(gameFrame(walkTestMessage, a, movementMovementBody(action, x, movementHomeY, z))));
  }
};

TEST_F(MovementE2E, AMovementReachesThoseWhoSeeTheMoverButNotTheMoverAndMalformedOnesAreJudgedByLayout) {
  joinTwo();
  const std::uint32_t c = newCharacter();

  const std::string walk =
      movementMovementBody(movementWalkForward, movementHomeX, movementHomeY, movementHomeZ + 1.5f);
  ASSERT_FALSE(first->send(gameFrame(walkTestMessage, a, walk)));
  // A catch-up update (action 20) of A, still settling onto the ground when
  // B came in, may come before the relayed walk.
  auto atB = readUntil(*second, walkTestMessage, a);
  while (!atB.empty() && getBE32(atB.back(), 36) == turn && bodyOf(atB.back()) != walk) {
    atB = readUntil(*second, walkTestMessage, a);
  }
  ASSERT_FALSE(atB.empty());
  EXPECT_EQ(bodyOf(atB.back()), walk);

  // B's movement, relayed after A's, ends what A is sent of this: A's own is
  // not among it.
  ASSERT_FALSE(second->send(
      gameFrame(walkTestMessage, b, movementMovementBody(turn, movementHomeX, movementHomeY, movementHomeZ + 4.5f))));
  const auto atA = readUntil(*first, walkTestMessage, b);
  EXPECT_FALSE(contains(atA, walkTestMessage, a));

  // A client of the later layout: its 31-byte pose message (13-byte header,
  // 15-byte compact record, grown by the server's 3-byte header gap) is
  // taken and relayed in the native form.
  select(c);
  gameClient later = joinWorld(c, laterLayoutMark);
  const auto laterMessage = [&](std::uint32_t type, const std::string& body) {
    return worldFrame(gamePacket, be32(type) + be32(characterIdentity) + be32(c) + '\x01' + body, laterLayoutMark);
  };
  ASSERT_FALSE(later.send(laterMessage(characterReadyMessage, "")));
  const std::string pose = std::string(1, static_cast<char>(turn)) + be16(421) + be16(236) + be16(480) + be16(0) +
                           be16(0) + be16(0) + be16(16384);
  ASSERT_EQ(pose.size(), 15u);
  ASSERT_FALSE(later.send(laterMessage(shortPoseMessage, pose)));
  const auto relayed = readUntil(*second, shortPoseMessage, c);
  ASSERT_FALSE(relayed.empty());
  EXPECT_EQ(bodyOf(relayed.back()).substr(0, 16),
            be32(turn) + movementF32(52.625f) + movementF32(14.75f) + movementF32(60.0f));

  // A native movement one byte short of its action, position, rotation and
  // angle ends A's connection.
  ASSERT_FALSE(first->send(gameFrame(walkTestMessage, a, walk.substr(0, 35))));
  auto rest = first->readToEnd(std::chrono::seconds(20));
  EXPECT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(server->waitForOutput("short character movement message")) << server->output();
  (void)readUntil(*second, removalMessage, a);
  later.close();
}

TEST_F(MovementE2E, AWalkerLeavesTheViewOfAnotherBeyond200UnitsAndComesBackWithin180) {
  joinTwo();
  for (const float away : {60.0f, 120.0f, 250.0f}) moveA(movementWalkForward, movementHomeX + away, movementHomeZ);
  const auto leaving = readUntil(*second, removalMessage, a);
  EXPECT_TRUE(contains(leaving, walkTestMessage, a)) << "the steps before the removal are relayed";

  // Out of view the movements are not relayed; back within 180 units A is
  // shown again, and nothing of A's came before that.
  moveA(movementWalkForward, movementHomeX + 260.0f, movementHomeZ);
  moveA(movementStopForward, movementHomeX, movementHomeZ + 1.5f);
  const auto back = readUntil(*second, characterMessage, a);
  EXPECT_FALSE(contains(back, walkTestMessage, a));
}

}  // namespace
}  // namespace qv::testing
