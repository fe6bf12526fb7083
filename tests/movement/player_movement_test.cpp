// The 60 Hz player movement step on a zone without a database.
#include "movement/player_movement.hpp"

#include "movement/integration.hpp"
#include "movement/movement_packets.hpp"

#include "movement_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using namespace testing_session;
using std::chrono::milliseconds;

// A sixtieth of a second cut to whole nanoseconds: 60 ticks make 999,999,960 ns, 40 ns short of a
// second.
constexpr auto tick = std::chrono::nanoseconds(16'666'666);

// Advances the clock by one tick and runs the step.
void step(movementZone& z) {
  // The clock must move first. add prepares the movement at the current time, so a step at that
  // same time would have no elapsed time to move anyone by.
  z.clk.advance(tick);
  advancePlayerMovement(*z.zone, z.clk.wallNow());
}

// Applies action 1 to the character directly, so no packet goes out and the position stays. A
// failed ASSERT leaves only this helper, not the test that called it.
void walkForward(movementZone& z, std::uint32_t id) { ASSERT_TRUE(action(z.tables(), z.player(id), 1)); }

TEST(AdvancePlayerMovement, MovesWalkersAndLeavesIdlePlayersAlone) {
  movementZone z;
  z.add(1);
  z.add(2);
  walkForward(z, 1);
  const vec3 idleAt = z.player(2).position;
  for (int i = 0; i < 30; ++i) step(z);
  EXPECT_GT(z.player(1).position[2], 100);
  EXPECT_EQ(z.player(2).position, idleAt);
  // An idle player's time still follows the clock although nothing else about it changes, so the
  // half second spent standing is not left over for a later walk.
  EXPECT_EQ(movementOf(z.player(2)).updatedAt, z.clk.wallNow());
  EXPECT_TRUE(z.zone->movementFrames.empty());
}

TEST(AdvancePlayerMovement, NotReadyClientsMovementStaysCleared) {
  movementZone z;
  z.add(1);
  z.add(2);
  z.sees(2, 1);
  walkForward(z, 1);
  z.player(1).followTarget = 2;
  z.client(1)->ready = false;
  const vec3 at = z.player(1).position;
  for (int i = 0; i < 3; ++i) {
    step(z);
    // Compared with a default value as a whole: every field is cleared again on each tick, not
    // just the walking direction set above.
    EXPECT_EQ(*z.player(1).movement, playerMovement{});
    EXPECT_EQ(z.player(1).followTarget, 0u);
    EXPECT_EQ(z.player(1).position, at);
  }
  // The follow it had was ended on the clients that know it, once.
  const auto got = z.received(2);
  // Two packets after three ticks: the pair of stops was sent on the first, when there was still a
  // follow to end.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(getU32(got[0], messageHeaderSize), stopForwardAction);
  EXPECT_EQ(getU32(got[1], messageHeaderSize), stopBackwardAction);
}

TEST(AdvancePlayerMovement, DeadPlayerAboveTheCeilingIsLoweredAndCorrected) {
  movementZone z;
  character& c = z.add(1);
  z.add(2);
  z.sees(2, 1);
  c.position = {100, 200, 100};
  c.health = 0;
  step(z);
  // Starts at height 200, above the ceiling, and must land exactly on it. The height is read back
  // 8 bytes behind the action, between x at 4 and z at 12.
  EXPECT_EQ(c.position[1], heightCeiling);
  EXPECT_EQ(*c.movement, playerMovement{});
  for (std::uint32_t id : {1u, 2u}) {
    const auto got = z.received(id);
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(typeOf(got[0]), movementMessage);
    EXPECT_EQ(getU32(got[0], identityInstanceOffset), 1u);
    EXPECT_EQ(getU32(got[0], messageHeaderSize), positionCorrectionAction);
    EXPECT_EQ(floatAt(got[0], messageHeaderSize + 8), heightCeiling);
  }
  // Lowered once: the next tick has nothing to correct.
  step(z);
  EXPECT_EQ(z.received(1).size(), 1u);
}

TEST(AdvancePlayerMovement, LoadingPlayersStop) {
  movementZone z;
  z.add(1);
  walkForward(z, 1);
  z.client(1)->loading = true;
  step(z);
  EXPECT_EQ(movementOf(z.player(1)).forward, 0);
}

TEST(AdvancePlayerMovement, ChangedCarriedMassIsAnnouncedOnTheNextMovingTick) {
  movementZone z;
  character& c = z.add(1);
  z.add(2);
  z.sees(2, 1);
  movementOf(c).carriedMass = 5;  // what it carried before an item left
  step(z);
  // A tick on which the player stands still leaves the old mass in place and announces nothing, so
  // the difference waits for the first moving tick.
  EXPECT_EQ(movementOf(c).carriedMass, 5);
  EXPECT_TRUE(z.received(2).empty());
  walkForward(z, 1);
  step(z);
  const std::int32_t carried = movementMass(z.tables(), c).first;
  EXPECT_EQ(movementOf(c).carriedMass, carried);
  for (std::uint32_t id : {1u, 2u}) {
    const auto stats = statsIn(z.received(id));
    ASSERT_EQ(stats.size(), 2u) << id;
    // Both the player and its viewer get two pairs in this order: 78 with the new mass as its
    // value, then 156, whose value is left open here.
    EXPECT_EQ(stats[0], (std::pair<std::uint32_t, std::uint32_t>{78, static_cast<std::uint32_t>(carried)}));
    EXPECT_EQ(stats[1].first, 156u);
  }
  // Announced once.
  step(z);
  EXPECT_EQ(statsIn(z.received(2)).size(), 2u);
}

TEST(AdvancePlayerMovement, FollowersEndWhenTheTargetCannotBeFollowed) {
  struct testCase {
    const char* name;
    std::function<void(movementZone&)> breakOff;
  };
  const std::vector<testCase> cases{
      {"target died", [](movementZone& z) { z.player(2).health = 0; }},
      {"target elsewhere", [](movementZone& z) { z.player(2).playfield = indoors; }},
      {"target unseen", [](movementZone& z) { z.client(1)->players.clear(); }},
      {"target loading", [](movementZone& z) { z.client(2)->loading = true; }},
      {"target gone", [](movementZone& z) { z.zone->characters.erase(2); }},
  };
  for (const auto& tc : cases) {
    movementZone z;
    z.add(1);
    // The target stands 30 units ahead on z. The first step must keep the follow, otherwise the
    // check after breakOff would pass for the wrong reason.
    z.add(2).position = {100, 10, 130};
    z.sees(1, 2);
    z.player(1).followTarget = 2;
    step(z);
    EXPECT_EQ(z.player(1).followTarget, 2u) << tc.name;
    tc.breakOff(z);
    step(z);
    EXPECT_EQ(z.player(1).followTarget, 0u) << tc.name;
    std::vector<std::uint32_t> actions;
    for (const auto& p : z.received(1)) {
      // Other packets may have reached the follower, so only movement messages are gathered. Their
      // actions must be exactly the two stops, forward before backward.
      if (typeOf(p) == movementMessage) actions.push_back(getU32(p, messageHeaderSize));
    }
    EXPECT_EQ(actions, (std::vector<std::uint32_t>{stopForwardAction, stopBackwardAction})) << tc.name;
  }
}

TEST(AdvancePlayerMovement, FollowersHeadForTheirTarget) {
  movementZone z;
  z.add(1);
  z.add(2).position = {100, 10, 130};
  z.sees(1, 2);
  z.player(1).followTarget = 2;
  // About one second of ticks. The follower has to gain more than one of the 30 units and still
  // hold its target.
  for (int i = 0; i < 60; ++i) step(z);
  EXPECT_GT(z.player(1).position[2], 101);
  EXPECT_EQ(z.player(1).followTarget, 2u);
}

}  // namespace
}  // namespace qv
