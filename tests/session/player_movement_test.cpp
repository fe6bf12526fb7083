// The 60 Hz player movement step on a zone without a database.
#include "session/player_movement.hpp"

#include "movement/integration.hpp"
#include "movement/movement_packets.hpp"

#include "movement_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using namespace testing_session;
using std::chrono::milliseconds;

// One 60 Hz tick cut to whole nanoseconds, so 60 ticks come to 999,999,960 ns, 40 ns short of a
// second.
constexpr auto tick = std::chrono::nanoseconds(16'666'666);

// Advances the clock by one tick and runs the step.
void step(movementZone& z) {
  // The clock moves first, so the time handed to the step is already one tick later and equals
  // what a test reads from wallNow() afterwards.
  z.clk.advance(tick);
  advancePlayerMovement(*z.zone, z.clk.wallNow());
}

// ASSERT_TRUE leaves only this helper when the action is refused; the failure is recorded, but the
// calling test runs on.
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
  // An idle player is still visited by the step: its timestamp keeps up with the clock although
  // its position does not change.
  EXPECT_EQ(movementOf(z.player(2)).updatedAt, z.clk.wallNow());
  EXPECT_TRUE(z.zone->movementFrames.empty());
}

TEST(AdvancePlayerMovement, NotReadyClientsMovementStaysCleared) {
  movementZone z;
  z.add(1);
  z.add(2);
  walkForward(z, 1);
  z.player(1).followTarget = 2;
  // Walking and following are both set up before the client stops being ready, so the checks show
  // that the step clears each of them and moves nothing.
  z.client(1)->ready = false;
  const vec3 at = z.player(1).position;
  for (int i = 0; i < 3; ++i) {
    step(z);
    EXPECT_EQ(*z.player(1).movement, playerMovement{});
    EXPECT_EQ(z.player(1).followTarget, 0u);
    EXPECT_EQ(z.player(1).position, at);
  }
}

TEST(AdvancePlayerMovement, DeadPlayerAboveTheCeilingIsLowered) {
  movementZone z;
  character& c = z.add(1);
  c.position = {100, 200, 100};
  c.health = 0;
  step(z);
  EXPECT_EQ(c.position[1], heightCeiling);
  EXPECT_EQ(*c.movement, playerMovement{});
}

TEST(AdvancePlayerMovement, LoadingPlayersStop) {
  movementZone z;
  z.add(1);
  walkForward(z, 1);
  z.client(1)->loading = true;
  step(z);
  EXPECT_EQ(movementOf(z.player(1)).forward, 0);
}

TEST(AdvancePlayerMovement, CarriedMassIsTakenOnlyWhenMoving) {
  movementZone z;
  character& c = z.add(1);
  // The 5 is a deliberately stale value. The idle step must leave it alone, and the first step
  // after walking starts must replace it with the computed mass.
  movementOf(c).carriedMass = 5;  // what it carried before an item left
  step(z);
  EXPECT_EQ(movementOf(c).carriedMass, 5);
  walkForward(z, 1);
  step(z);
  EXPECT_EQ(movementOf(c).carriedMass, movementMass(z.tables(), c).first);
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
    // Each case gets its own zone, because the break-offs kill, move or erase the target and would
    // spoil the next case.
    movementZone z;
    z.add(1);
    z.add(2).position = {100, 10, 130};
    z.sees(1, 2);
    z.player(1).followTarget = 2;
    // This first step shows that the follow holds beforehand, so its end after the second step can
    // only come from the break-off.
    step(z);
    EXPECT_EQ(z.player(1).followTarget, 2u) << tc.name;
    tc.breakOff(z);
    step(z);
    EXPECT_EQ(z.player(1).followTarget, 0u) << tc.name;
  }
}

TEST(AdvancePlayerMovement, FollowersHeadForTheirTarget) {
  movementZone z;
  z.add(1);
  z.add(2).position = {100, 10, 130};
  z.sees(1, 2);
  z.player(1).followTarget = 2;
  for (int i = 0; i < 60; ++i) step(z);
  EXPECT_GT(z.player(1).position[2], 101);
  EXPECT_EQ(z.player(1).followTarget, 2u);
}

}  // namespace
}  // namespace qv
