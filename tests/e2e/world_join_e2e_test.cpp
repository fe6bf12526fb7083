// Entering the world with the real executable: two scripted clients log in,
// select their default characters and join playfield 950; the first picture,
// mutual visibility, the takeover by a second connection, the player limit
// and the leave.
#include "e2e/world_e2e.hpp"

namespace qv::testing {
namespace {

struct WorldJoinE2E : worldE2E {};

TEST_F(WorldJoinE2E, TwoPlayersSeeEachOtherATakeoverShowsTheCharacterAgainAndALeaveRemovesIt) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  ASSERT_NE(a, b);
  select(a);
  gameClient first = joinWorld(a);
  const auto pictureA = readUntil(first, gameTimeMessage, a);
  ASSERT_FALSE(pictureA.empty());
  EXPECT_TRUE(is(pictureA.front(), playfieldMessage, 950)) << std::hex << typeOf(pictureA.front());
  EXPECT_TRUE(contains(pictureA, characterMessage, a));

  // The default characters stand 3 units apart: each sees the other.
  select(b);
  gameClient second = joinWorld(b);
  const auto pictureB = readUntil(second, gameTimeMessage, b);
  ASSERT_FALSE(pictureB.empty());
  EXPECT_TRUE(is(pictureB.front(), playfieldMessage, 950));
  EXPECT_TRUE(contains(pictureB, characterMessage, a)) << "the joiner is shown the player already there";
  (void)readUntil(first, characterMessage, b);

  // A second connection of B takes over: the first is closed, A sees B go
  // and come back.
  select(b);
  gameClient again = joinWorld(b);
  (void)readUntil(again, gameTimeMessage, b);
  auto closed = second.closedByServer(std::chrono::seconds(20));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  const auto takeover = readUntil(first, characterMessage, b);
  EXPECT_TRUE(contains(takeover, removalMessage, b));

  // B leaves: A is told, and the log names it.
  again.close();
  (void)readUntil(first, removalMessage, b);
  const std::string prefix = "Player disconnected: \"Local Explorer " + std::to_string(b) + "\" (character " +
                             std::to_string(b) + ") from 127.0.0.1:";
  EXPECT_TRUE(server->waitForOutput(prefix)) << server->output();
  EXPECT_TRUE(server->waitForOutput("Player connected: \"Local Explorer " + std::to_string(a) + "\" (character " +
                                    std::to_string(a) + ") from 127.0.0.1:"));
}

TEST_F(WorldJoinE2E, AFullWorldRefusesANewCharacterButNotAnotherConnectionOfAnAdmittedOne) {
  start({"-max-players", "1"});
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  select(a);
  select(b);
  gameClient first = joinWorld(a);
  (void)readUntil(first, gameTimeMessage, a);

  gameClient refused = joinWorld(b);
  auto closed = refused.closedByServer(std::chrono::seconds(20));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(server->waitForOutput("Connection on port " + std::to_string(ports.world) +
                                    ": Server full. Please try again later."))
      << server->output();

  select(a);
  gameClient again = joinWorld(a);
  const auto picture = readUntil(again, gameTimeMessage, a);
  ASSERT_FALSE(picture.empty());
  EXPECT_TRUE(is(picture.front(), playfieldMessage, 950));
}

}  // namespace
}  // namespace qv::testing
