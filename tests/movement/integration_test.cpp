// Integrating motion: the interval rules, forces, gravity, turning,
// following, the height ceiling, placement and root effects.
#include "movement/integration.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace testing_movement;

constexpr float integrationNaN = std::numeric_limits<float>::quiet_NaN();

void expectVector(const vec3& v, const vec3& expected) {
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(v[i], expected[i]) << "axis " << i;
}

class IntegrationTest : public ::testing::Test, public movementFixture {
 protected:
  character walker() {
    character c = player();
    EXPECT_TRUE(action(tables, c, 1));
    return c;
  }
  character faller(float y) {
    character c = player();
    c.position = {0, y, 0};
    c.movement->falling = true;
    return c;
  }
};

TEST_F(IntegrationTest, IntervalsAreStepsOfAtMostPointFourSeconds) {
  // Falling from rest, explicit steps: each step first gains 20 × dt of
  // downward speed (never beyond 50), then moves by the new speed. The drop
  // over a whole interval tells the steps apart.
  struct row {
    double seconds;
    float drop;
  };
  const row rows[] = {
      {0.4, 3.2f},    // −8
      {1.0, 13.6f},   // −8, −16, −20 over 0.2
      {3.0, 97.2f},   // … −48, −50 (capped), −50 over 0.2
      {4.0, 147.2f},  // ten steps: −8 … −48, then −50 four times
  };
  for (const row& r : rows) {
    character c = faller(200);
    EXPECT_FALSE(advanceMovement(tables, c, at(r.seconds)));
    EXPECT_NEAR(200 - c.position[1], r.drop, 1e-3) << r.seconds << " s";
    EXPECT_EQ(c.movement->updatedAt, at(r.seconds));
    // Without a collision world the fall ends where the character is.
    EXPECT_FALSE(c.movement->falling);
    EXPECT_EQ(c.movement->verticalVelocity, 0);
    EXPECT_EQ(c.movement->fallHeight, c.position[1]);
  }
}

TEST_F(IntegrationTest, DroppedIntervalsStillMoveTheStamp) {
  for (double seconds : {4.001, 60.0, 0.0, -1.0}) {
    character c = faller(1000);
    c.movement->velocity = {0, 0, 1};
    c.movement->speed = 1;
    EXPECT_FALSE(advanceMovement(tables, c, at(seconds)));
    EXPECT_EQ(c.position, (vec3{0, 1000, 0})) << seconds;
    EXPECT_TRUE(c.movement->falling);
    EXPECT_EQ(c.movement->updatedAt, at(seconds));
  }
}

TEST_F(IntegrationTest, AnUnstampedMovementIsNotIntegrated) {
  character c = walker();
  c.movement->updatedAt = {};
  c.movement->velocity = {0, 0, 1};
  c.movement->speed = 1;
  EXPECT_FALSE(advanceMovement(tables, c, at(1)));
  EXPECT_EQ(c.position, vec3{});
  EXPECT_EQ(c.movement->updatedAt, wallTime{});

  // The ceiling still applies, and its answer is returned.
  c.playfield = testing_movement::outdoorPlayfield;
  c.position = {5, 130, 7};
  EXPECT_TRUE(advanceMovement(tables, c, at(1)));
  EXPECT_EQ(c.position, (vec3{5, 129, 7}));
  EXPECT_EQ(c.movement->previousPosition, c.position);
}

TEST_F(IntegrationTest, TheOutdoorCeiling) {
  struct row {
    std::uint32_t playfield;
    float y, after;
    bool limited;
  };
  const row rows[] = {
      {testing_movement::outdoorPlayfield, 130, 129, true},
      {testing_movement::outdoorPlayfield, 129, 129, false},
      {indoorPlayfield, 130, 130, false},
      {77, 130, 130, false},  // a playfield without a record is not outdoor
  };
  for (const row& r : rows) {
    character c = player();
    c.playfield = r.playfield;
    c.position = {1, r.y, 2};
    EXPECT_EQ(advanceMovement(tables, c, t0), r.limited) << r.playfield << " at " << r.y;
    EXPECT_EQ(c.position, (vec3{1, r.after, 2}));
  }
}

TEST_F(IntegrationTest, AnIdleCharacterIsNotMovedNorAligned) {
  character c = player();
  c.position = {3, 4, 5};
  c.movement->normal = {0, 0, 1};
  EXPECT_FALSE(advanceMovement(tables, c, at(1)));
  EXPECT_EQ(c.position, (vec3{3, 4, 5}));
  EXPECT_EQ(c.movement->normal, (vec3{0, 0, 1}));
  EXPECT_EQ(c.movement->updatedAt, at(1));

  character moving = walker();
  moving.movement->normal = {0, 0, 1};
  advanceMovement(tables, moving, at(1));
  EXPECT_EQ(moving.movement->normal, (vec3{0, 1, 0}));
}

TEST_F(IntegrationTest, WalkingForwardReachesWalkSpeed) {
  // Body mass 0.08 and nothing carried: the force is capped at 2 × 1.5 ×
  // 0.08, which accelerates by 3 units per second per second.
  character c = walker();
  advanceMovement(tables, c, at(0.25));
  EXPECT_NEAR(c.movement->velocity[2], 0.75f, 1e-6);
  EXPECT_NEAR(c.movement->speed, 0.75f, 1e-6);
  advanceMovement(tables, c, at(1));
  expectVector(c.movement->velocity, {0, 0, 1.5f});
  EXPECT_EQ(c.movement->speed, 1.5f);
  float z = c.position[2];
  advanceMovement(tables, c, at(3));
  EXPECT_EQ(c.movement->speed, 1.5f);
  EXPECT_NEAR(c.position[2] - z, 3.0f, 1e-4);
  EXPECT_EQ(c.position[0], 0);
  EXPECT_EQ(c.movement->previousPosition[2], z);
  EXPECT_EQ(c.rotation, (quaternion{0, 0, 0, 1}));

  // Backward at the same speed: the body keeps facing forward.
  EXPECT_TRUE(action(tables, c, 3));
  advanceMovement(tables, c, at(5));
  expectVector(c.movement->velocity, {0, 0, -1.5f});
  EXPECT_EQ(c.rotation, (quaternion{0, 0, 0, 1}));
}

TEST_F(IntegrationTest, RunningUsesTheRunningSpeed) {
  character c = walker();
  c.movement->components[0] = modeRun;
  advanceMovement(tables, c, at(4));
  EXPECT_FLOAT_EQ(c.movement->speed, runningMovementSpeed(tables, c, false));
}

TEST_F(IntegrationTest, SittingAndRootedCharactersHaveNoForce) {
  for (std::uint8_t mode : {modeRooted, modeSit}) {
    character c = walker();
    c.movement->components[0] = mode;
    advanceMovement(tables, c, at(1));
    EXPECT_EQ(c.movement->velocity, vec3{}) << int(mode);
    EXPECT_EQ(c.position, vec3{});
  }
}

TEST_F(IntegrationTest, Turning) {
  // Standing: the body turns about the vertical axis.
  character c = player();
  EXPECT_TRUE(action(tables, c, 9));
  advanceMovement(tables, c, at(0.4));
  EXPECT_NEAR(c.rotation[1], std::sin(0.7), 1e-6);
  EXPECT_NEAR(c.rotation[3], std::cos(0.7), 1e-6);
  EXPECT_EQ(c.position, vec3{});

  // Moving: the velocity turns, and the rotation follows the velocity.
  character m = player();
  m.movement->velocity = {0, 0, 1};
  m.movement->speed = 1;
  EXPECT_TRUE(action(tables, m, 9));
  EXPECT_EQ(m.movement->turn, 3.5f);
  advanceMovement(tables, m, at(0.2));
  EXPECT_NEAR(m.movement->velocity[0], std::sin(0.7), 1e-6);
  EXPECT_NEAR(m.movement->velocity[2], std::cos(0.7), 1e-6);
  EXPECT_NEAR(m.rotation[1], std::sin(0.35), 1e-6);
  EXPECT_NEAR(m.rotation[3], std::cos(0.35), 1e-6);
}

TEST_F(IntegrationTest, StrafingMovesAlongTheRightAxis) {
  character c = player();
  EXPECT_TRUE(action(tables, c, 5));
  advanceMovement(tables, c, at(2));
  EXPECT_NEAR(c.position[0], 2 * strafeSpeed(tables, c), 1e-4);
  EXPECT_EQ(c.position[2], 0);
}

TEST_F(IntegrationTest, FollowingStopsShortOfTheTarget) {
  // A target 10 units ahead: the follower heads for the point 6 units along
  // and stops within 0.2 of it, 4 to 4.2 units from the target.
  character c = player();
  c.followTarget = 99;
  const vec3 target{0, 0, 10};
  advanceMovement(tables, c, at(0.4), target);
  EXPECT_EQ(c.movement->velocity[0], 0);
  EXPECT_GT(c.movement->velocity[2], 0);
  EXPECT_EQ(c.movement->components[1], 3);  // action 1 applied
  for (int tick = 25; tick <= 600; ++tick) advanceMovement(tables, c, at(tick / 60.0), target);
  EXPECT_EQ(c.movement->velocity, vec3{});
  EXPECT_EQ(c.movement->components[1], 1);  // action 2 applied
  EXPECT_EQ(c.position[0], 0);
  EXPECT_GT(c.position[2], 5.8f);
  EXPECT_LE(c.position[2], 6.0f);
}

TEST_F(IntegrationTest, AFollowerWithinReachStops) {
  struct row {
    const char* name;
    std::int32_t direction;
    std::uint8_t forwardDirection;
  };
  const row rows[] = {{"forward", 1, 1}, {"backward", -1, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    character c = player();
    c.followTarget = 99;
    c.movement->components[1] = 3;
    c.movement->components[2] = r.forwardDirection;
    c.movement->direction = r.direction;
    c.movement->velocity = {0, 0, 1};
    c.movement->speed = 1;
    advanceMovement(tables, c, at(0.1), {0, 0, 4.1f});
    EXPECT_EQ(c.position, vec3{});
    EXPECT_EQ(c.movement->velocity, vec3{});
    EXPECT_EQ(c.movement->components[1], 1);
    EXPECT_EQ(c.movement->direction, 1);
  }
}

TEST_F(IntegrationTest, ARootedFollowerHoldsItsPlace) {
  character c = player();
  c.followTarget = 99;
  c.activeNanos.push_back(activeNano{.program = rootingNano});
  advanceMovement(tables, c, at(2), {0, 0, 10});
  EXPECT_EQ(c.position, vec3{});
  EXPECT_EQ(c.movement->velocity, vec3{});
}

TEST_F(IntegrationTest, NonFiniteInputsAreNeverStored) {
  character c = player();
  c.followTarget = 99;
  advanceMovement(tables, c, at(1), {integrationNaN, 0, 10});
  EXPECT_EQ(c.position, vec3{});

  character p = faller(5);
  placePosition(tables, p, {0, std::numeric_limits<float>::infinity(), 0});
  placeMovement(tables, p, {integrationNaN, 0, 0}, {0, 0, 0, 1});
  placeMovement(tables, p, {1, 2, 3}, {integrationNaN, 0, 0, 1});
  EXPECT_EQ(p.position, (vec3{0, 5, 0}));
  EXPECT_EQ(p.rotation, (quaternion{0, 0, 0, 1}));
  EXPECT_TRUE(p.movement->falling);
}

TEST_F(IntegrationTest, AResultThatIsNotANumberTakesBackTheWholeState) {
  // A rotation far from unit length makes the velocity not a number; turning
  // then faces the body along it. Everything goes back to where the steps
  // began, halted.
  character c = player();
  c.position = {100, 10, 100};
  placeMovement(tables, c, c.position, {2e38f, 0, 2e38f, 0});
  ASSERT_TRUE(action(tables, c, 9));
  const quaternion rotation = c.rotation;
  const float turn = c.movement->turn;
  advanceMovement(tables, c, at(1));
  EXPECT_EQ(c.position, (vec3{100, 10, 100}));
  EXPECT_EQ(c.rotation, rotation);
  EXPECT_EQ(c.movement->velocity, vec3{});
  EXPECT_EQ(c.movement->turn, turn) << "the inputs stay as they were";
  EXPECT_EQ(c.movement->updatedAt, at(1));
  // Halted, it turns on the spot from there, and nothing it keeps is ever
  // not a number.
  for (double seconds : {2.0, 3.5, 7.0}) {
    advanceMovement(tables, c, at(seconds));
    for (float v : c.position) EXPECT_TRUE(std::isfinite(v)) << seconds;
    for (float v : c.rotation) EXPECT_TRUE(std::isfinite(v)) << seconds;
    for (float v : c.movement->velocity) EXPECT_TRUE(std::isfinite(v)) << seconds;
  }
}

TEST_F(IntegrationTest, ReportedPlacesMustBeFiniteWithinBoundsAndUnitRotations) {
  struct row {
    vec3 p;
    quaternion q;
    bool accepted;
  };
  const float far = 3.4e38f;
  const row rows[] = {
      {{100, 10, 100}, {0, 0, 0, 1}, true},          {{-placeLimit, 0, placeLimit}, {0, 0.7071f, 0, 0.7071f}, true},
      {{100, 10, 100}, {0, 0, 0, 1.09f}, true},      {{far, 14.75f, far}, {0, 0, 0, 1}, false},
      {{100, -1.1e6f, 100}, {0, 0, 0, 1}, false},    {{integrationNaN, 10, 100}, {0, 0, 0, 1}, false},
      {{100, 10, 100}, {2e38f, 0, 2e38f, 0}, false}, {{100, 10, 100}, {0, 0, 0, 0}, false},
      {{100, 10, 100}, {0, 0.5f, 0, 0.5f}, false},   {{100, 10, 100}, {0, 0, integrationNaN, 1}, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(acceptablePlacement(r.p, r.q), r.accepted) << r.p[0] << " " << r.p[1] << " " << r.p[2] << " / " << r.q[0]
                                                         << " " << r.q[1] << " " << r.q[2] << " " << r.q[3];
  }
}

TEST_F(IntegrationTest, IntegrateForce) {
  struct row {
    const char* name;
    vec3 velocity;
    float mass, maximumSpeed, maximumForce;
    vec3 force;
    vec3 after;
    float speed;
  };
  const row rows[] = {
      {"accelerates", {0, 0, 0}, 2, 10, 100, {4, 0, 0}, {1, 0, 0}, 1},
      {"force capped", {0, 0, 0}, 1, 10, 1, {0, 0, 5}, {0, 0, 0.5f}, 0.5f},
      {"speed capped", {0, 0, 0}, 1, 0.25f, 100, {0, 0, 5}, {0, 0, 0.25f}, 0.25f},
      {"a huge force is ignored, the cap still applies", {3, 0, 4}, 1, 2.5f, 1e9f, {2e7f, 0, 0}, {1.5f, 0, 2}, 2.5f},
      {"no mass, no acceleration", {0, 0, 1}, 0, 10, 100, {4, 0, 0}, {0, 0, 1}, 1},
  };
  for (const row& r : rows) {
    playerMovement m;
    m.velocity = r.velocity;
    EXPECT_FLOAT_EQ(integrateForce(m, 0.5f, r.mass, r.maximumSpeed, r.maximumForce, r.force), r.speed) << r.name;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(m.velocity[i], r.after[i]) << r.name << " axis " << i;
    EXPECT_EQ(m.speed, r.speed) << r.name;
  }
}

TEST_F(IntegrationTest, BodyAxes) {
  const float h = std::sqrt(0.5f);
  struct row {
    quaternion q;
    vec3 forward, right;
  };
  const row rows[] = {
      {{0, 0, 0, 1}, {0, 0, 1}, {1, 0, 0}},
      {{0, h, 0, h}, {1, 0, 0}, {0, 0, -1}},  // a quarter turn about y
      {{h, 0, 0, h}, {0, -1, 0}, {1, 0, 0}},  // a quarter turn about x
  };
  for (const row& r : rows) {
    auto [f, s] = bodyAxes(r.q);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(f[i], r.forward[i], 1e-6);
      EXPECT_NEAR(s[i], r.right[i], 1e-6);
    }
  }
}

TEST_F(IntegrationTest, Placement) {
  // The same position and rotation change nothing and do not align: a
  // falling character keeps falling.
  character c = faller(5);
  c.movement->previousPosition = {9, 9, 9};
  placeMovement(tables, c, {0, 5, 0}, {0, 0, 0, 1});
  EXPECT_TRUE(c.movement->falling);
  EXPECT_EQ(c.movement->previousPosition, (vec3{9, 9, 9}));

  // A new rotation turns the velocity with the body.
  c.movement->velocity = {0, 0, 2};
  const float h = std::sqrt(0.5f);
  placeMovement(tables, c, {0, 5, 0}, {0, h, 0, h});
  EXPECT_NEAR(c.movement->velocity[0], 2, 1e-6);
  EXPECT_NEAR(c.movement->velocity[2], 0, 1e-6);
  EXPECT_FALSE(c.movement->falling);  // aligned: the fall ended

  // A new position is both the position and where the last move began.
  character p = faller(5);
  placeMovement(tables, p, {1, 2, 3}, {0, 0, 0, 1});
  EXPECT_EQ(p.position, (vec3{1, 2, 3}));
  EXPECT_EQ(p.movement->previousPosition, (vec3{1, 2, 3}));
  EXPECT_FALSE(p.movement->falling);

  character q = faller(5);
  placePosition(tables, q, {0, 5, 0});
  EXPECT_TRUE(q.movement->falling);
  placePosition(tables, q, {0, 7, 0});
  EXPECT_EQ(q.position, (vec3{0, 7, 0}));
  EXPECT_FALSE(q.movement->falling);
}

TEST_F(IntegrationTest, AnchoringBringsTheMotionToThePresent) {
  character c = walker();
  c.movement->velocity = {0, 0, 1.5f};
  c.movement->speed = 1.5f;
  anchorMovement(tables, c, at(2));
  EXPECT_NEAR(c.position[2], 3, 1e-5);
  EXPECT_EQ(c.movement->updatedAt, at(2));

  // A follower is not advanced, only stamped.
  character f = walker();
  f.followTarget = 99;
  f.movement->velocity = {0, 0, 1.5f};
  f.movement->speed = 1.5f;
  anchorMovement(tables, f, at(2));
  EXPECT_EQ(f.position, vec3{});
  EXPECT_EQ(f.movement->updatedAt, at(2));
}

TEST_F(IntegrationTest, RootEffectsComeAndGo) {
  character before = walker();
  before.movement->velocity = {0, 0, 1.5f};
  before.movement->speed = 1.5f;
  character c = before;
  c.activeNanos.push_back(activeNano{.program = rootingNano});
  updateMovementPermission(tables, c, before, at(2));
  EXPECT_NEAR(c.position[2], 3, 1e-5);  // moved up to now under the old permission
  EXPECT_EQ(c.movement->components, (std::array<std::uint8_t, 10>{1, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(c.movement->velocity, vec3{});
  EXPECT_FALSE(action(tables, c, 1));

  // The root effect ends: standing again, swimming in deep water.
  character rooted = c;
  rooted.movement->deepWater = true;
  c.activeNanos.clear();
  updateMovementPermission(tables, c, rooted, at(3));
  EXPECT_EQ(c.movement->components[0], modeSwim);

  // Unchanged permission, NPCs and the dead: nothing.
  character same = rooted;
  same.position = {7, 7, 7};
  updateMovementPermission(tables, same, rooted, at(4));
  EXPECT_EQ(same.position, (vec3{7, 7, 7}));
  for (bool npc : {true, false}) {
    character other = before;
    other.npc = npc;
    other.health = npc ? 100 : 0;
    other.activeNanos.push_back(activeNano{.program = rootingNano});
    updateMovementPermission(tables, other, before, at(2));
    EXPECT_EQ(other.movement->components[0], modeWalk);
  }
}

TEST_F(IntegrationTest, RestrictingAFlyerLiftsItOutOfFlight) {
  character c = player();
  c.movement->components[0] = modeFly;
  c.movement->orientation = 4;
  c.position = {0, 10, 0};
  restrictMovement(tables, c);
  EXPECT_EQ(c.movement->components[0], modeRooted);
  EXPECT_FLOAT_EQ(c.position[1], 10.1f);
  EXPECT_EQ(c.movement->orientation, 0u);
}

TEST_F(IntegrationTest, AJumpRisesAndLands) {
  // Strength and Agility 0: height 1, launch speed √40.
  character c = player();
  EXPECT_TRUE(action(tables, c, 13));
  EXPECT_TRUE(c.movement->falling);
  EXPECT_EQ(c.movement->jumpHeight, 1);
  EXPECT_NEAR(c.movement->verticalVelocity, std::sqrt(40.0), 1e-5);
  advanceMovement(tables, c, at(0.1));
  EXPECT_GT(c.position[1], 0);
  // Without a collision world it lands where it is, ending the jump.
  EXPECT_FALSE(c.movement->falling);
  EXPECT_EQ(c.movement->components[9], 1);
  EXPECT_EQ(c.movement->jumpHeight, 0);
}

}  // namespace
}  // namespace qv
