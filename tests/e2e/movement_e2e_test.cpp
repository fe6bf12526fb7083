// Movement and who sees whom with the real executable: scripted clients join
// playfield 950, where the default characters stand a few units apart, and
// move; the others receive the movements of the characters they see, and
// only of those; pings answered while a crowd moves lose no relay.
#include "e2e/world_e2e.hpp"

#include <bit>
#include <thread>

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

TEST_F(MovementE2E, PingsAnsweredWhileACrowdMovesLoseNoRelay) {
  // A crowd that sees itself: most of it walks to and fro while everybody
  // pings. The ping answers go out from each connection's own task while the
  // zone holds the walkers' relays for the tick; every ping is answered,
  // the relays reach the others, and the stop ends with status 0 (a thread
  // sanitizer build ends otherwise when the two touched the same hold).
  start();
  constexpr int addresses = 3;
  constexpr int perAddress = 10;  // the default characters one address may make at once
  constexpr int walkersOfTen = 6;
  struct bot {
    std::uint32_t id = 0;
    bool walker = false;
    std::optional<gameClient> conn;
    int answers = 0;
    int relays = 0;
    std::string failure;
  };
  std::vector<bot> bots(addresses * perAddress);
  for (int a = 0; a < addresses; ++a) {
    // The world join is admitted by the address of the selection.
    const std::string source = fmt::format("127.0.0.{}", 2 + a);
    gameClient conversation = mustConnect(ports.login, source);
    for (int i = 0; i < perAddress; ++i) {
      bot& b = bots[static_cast<std::size_t>(a * perAddress + i)];
      ASSERT_FALSE(conversation.send(loginRequest(0x25)));
      auto list = conversation.readPacket();
      ASSERT_TRUE(list && !list->empty()) << server->output();
      auto listed = decodeCharacterList(*list);
      ASSERT_TRUE(listed && listed->size() == 1) << server->output();
      b.id = listed->front().id;
      b.walker = i < walkersOfTen;
      ASSERT_FALSE(conversation.send(loginRequest(0x0F, be32(b.id))));
      auto selected = conversation.readPacket();
      ASSERT_TRUE(selected && !selected->empty()) << server->output();
      b.conn.emplace(mustConnect(ports.world, source));
      ASSERT_FALSE(b.conn->send(joinFrame(b.id)));
      (void)readUntil(*b.conn, gameTimeMessage, b.id);
      ASSERT_FALSE(b.conn->send(gameFrame(characterReadyMessage, b.id, "")));
    }
  }

  // Each bot steps (a walker), pings, and reads up to the answer, counting
  // the relayed steps of the others on the way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> threads;
  for (bot& b : bots) {
    threads.emplace_back([&b, until] {
      for (std::uint32_t step = 0; std::chrono::steady_clock::now() < until; ++step) {
        const float x = movementHomeX + static_cast<float>(step % 2) * 0.5f;
        if (b.walker &&
            b.conn->send(gameFrame(walkTestMessage, b.id,
                                   movementMovementBody(movementWalkForward, x, movementHomeY, movementHomeZ)))) {
          b.failure = "step refused";
          return;
        }
        if (b.conn->send(worldFrame(11, be32(0) + be32(step)))) {
          b.failure = "ping refused";
          return;
        }
        for (;;) {
          auto p = b.conn->readPacket(std::chrono::seconds(30));
          if (!p || p->empty()) {
            b.failure = p ? "stream ended" : p.error().message();
            return;
          }
          if (getBE16(*p, 2) == 11) {
            if (getBE32(*p, 16) != 2 || getBE32(*p, 20) != step) b.failure = "wrong answer";
            ++b.answers;
            break;
          }
          if (isGame(*p) && typeOf(*p) == walkTestMessage && aboutOf(*p) != b.id) ++b.relays;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const bot& b : bots) {
    EXPECT_EQ(b.failure, "") << b.id << "\n" << server->output();
    EXPECT_GT(b.answers, 0) << b.id;
    EXPECT_GT(b.relays, 0) << b.id;
  }
  for (bot& b : bots) b.conn->close();
  stop();
}

}  // namespace
}  // namespace qv::testing
