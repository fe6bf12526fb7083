// The movement model: preparation, the modes' accepted actions, the action
// rows, the speeds, the movement block and the masses.
#include "movement/movement.hpp"

#include "fixture.hpp"
#include "items/inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>

namespace qv {
namespace {

using namespace testing_movement;
using components = std::array<std::uint8_t, 10>;

// Ten bytes that describe a standing walker. Element 0 is the mode. Elements 1 and 2 are the
// forward state (3 moving, 1 stopped) and its direction (1 forward, 2 backward), and 3 and 4 do
// the same for strafing. Element 5 receives a copy of element 3, 7 and 8 hold the turn and its
// side, and 9 becomes 4 on a jump. The expectations below are written against this order.
constexpr components initial{2, 1, 0, 1, 0, 1, 0, 1, 0, 1};

// googletest constructs a new fixture object for each TEST_F, so a test sets up the skill weights,
// items and item families it needs itself.
class ModelTest : public ::testing::Test, public movementFixture {};

// The rows fix the order of precedence: a flying vehicle in slot 1 beats deep water, deep water
// beats sitting, sitting beats running, and walking is what remains.
TEST_F(ModelTest, PrepareChoosesTheMode) {
  // The flyer and the ground vehicle share type and slot, so those two alone must not lead to
  // flight. The stowed flyer differs from the first only in its slot.
  const carriedItem flyingVehicle{.Slot = 1, .Type = 51022, .Template = 117322, .Quality = 30, .Count = 1};
  const carriedItem groundVehicle{.Slot = 1, .Type = 51022, .Template = 117294, .Quality = 15, .Count = 1};
  const carriedItem stowedFlyer{.Slot = 70, .Type = 51022, .Template = 117322, .Quality = 30, .Count = 1};
  struct row {
    const char* name;
    bool running, sitting, deepWater;
    std::vector<carriedItem> items;
    std::uint8_t mode;
    std::uint32_t orientation;
  };
  const row rows[] = {
      {"standing walker", false, false, false, {}, modeWalk, 0},
      {"running", true, false, false, {}, modeRun, 0},
      {"sitting wins over running", true, true, false, {}, modeSit, 0},
      {"running in deep water swims", true, false, true, {}, modeSwim, 0},
      {"deep water wins over sitting", false, true, true, {}, modeSwim, 0},
      {"flying vehicle in slot 1", true, true, true, {flyingVehicle}, modeFly, 4},
      {"ground vehicle does not fly", false, false, false, {groundVehicle}, modeWalk, 0},
      {"flying vehicle outside slot 1", false, false, false, {stowedFlyer}, modeWalk, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    character c;
    c.position = {1, 2, 3};
    c.running = r.running;
    c.sitting = r.sitting;
    playerMovement m;
    m.deepWater = r.deepWater;
    prepare(tables, m, c, t0, r.items);
    // Apart from the mode, preparation must give the same standing state in every row, so only
    // element 0 is replaced.
    components expected = initial;
    expected[0] = r.mode;
    EXPECT_EQ(m.components, expected);
    EXPECT_EQ(m.orientation, r.orientation);
    EXPECT_EQ(m.direction, 1);
    EXPECT_EQ(m.previousPosition, c.position);
    EXPECT_EQ(m.updatedAt, t0);
  }
}

TEST_F(ModelTest, PrepareKeepsAPreparedStateAndItsStamp) {
  character c = player();
  playerMovement& m = *c.movement;
  // Neither the running nor the sitting flag can express sneaking, so choosing the mode afresh
  // would lose it. That makes it a good probe for a state that must be left alone.
  m.components[0] = modeSneak;
  prepare(tables, m, c, at(5));
  EXPECT_EQ(m.components[0], modeSneak);
  EXPECT_EQ(m.updatedAt, t0);
  // An empty stamp on an otherwise prepared state is filled in with the given time, while a stamp
  // that is already set stays, as the check above shows.
  m.updatedAt = {};
  prepare(tables, m, c, at(5));
  EXPECT_EQ(m.updatedAt, at(5));
}

// This varies only the mode and the forward state. Refusals that depend on turning, or on which
// movement is already under way, are covered by ActionRows.
TEST_F(ModelTest, ModesAdmitTheirActions) {
  struct row {
    std::uint8_t mode;
    std::uint8_t forwardState;
    std::vector<std::uint32_t> refused;  // among actions 0 to 40
  };
  // Turns a short list of accepted actions into the refused list the rows need. Its range of 0 to
  // 40 must match the loop below, or codes beyond it would count as accepted.
  auto allBut = [](std::vector<std::uint32_t> accepted) {
    std::vector<std::uint32_t> refused;
    for (std::uint32_t a = 0; a <= 40; ++a) {
      if (std::ranges::find(accepted, a) == accepted.end()) refused.push_back(a);
    }
    return refused;
  };
  // Walking and running also refuse action 28, sitting down, while the forward state is 3: the
  // character has to stop first.
  const row rows[] = {
      {modeRooted, 1, allBut({9, 10, 11, 12, 14, 34})},
      {modeWalk, 1, {22, 33}},
      {modeWalk, 3, {22, 28, 33}},
      {modeRun, 1, {23}},
      {modeRun, 3, {23, 28}},
      {modeSwim, 1, {5, 7, 13, 22, 23, 26, 27, 28, 29, 32, 35}},
      {5, 1, {13}},
      {modeSneak, 3, {}},
      {modeFly, 1, {26, 28}},
      {modeSit, 1, allBut({9, 10, 11, 12, 24, 26, 33})},
      {9, 1, {}},
      {modeUnprepared, 1, {}},
  };
  for (const row& r : rows) {
    playerMovement m;
    m.components = initial;
    m.components[0] = r.mode;
    m.components[1] = r.forwardState;
    for (std::uint32_t a = 0; a <= 40; ++a) {
      // Every code is checked both ways, so a newly accepted action fails the test just as a newly
      // refused one does.
      bool refused = std::ranges::find(r.refused, a) != r.refused.end();
      EXPECT_EQ(admits(m, a), !refused) << "mode " << int(r.mode) << " forward state " << int(r.forwardState)
                                        << " action " << a;
    }
  }
}

// One action case: a starting state, actions with the answer each must give,
// and the state after the last.
struct step {
  std::uint32_t action;
  bool result;
  std::optional<float> turn = {};  // the turn rate after the step, when checked
};
// The rows fill this by position. To set one of the trailing flags, a row must also spell out the
// flags before it.
struct actionCase {
  const char* name;
  components start;
  std::int32_t direction;
  std::vector<step> steps;
  components end;
  bool zeroVelocity = false;
  bool sitting = false;
  bool rootEffect = false;
};

// An accepted action usually copies the strafe state into element 5 before it changes anything, so
// the copy lags by one action. In "strafe and stop", action 8 first copies the running 3 and then
// stops the strafe, which leaves element 3 at 1 and element 5 at 3. Actions 19 and 20 skip the
// copy.
TEST_F(ModelTest, ActionRows) {
  const actionCase cases[] = {
      {"forward while moving backward flips and stops",
       {2, 3, 2, 3, 4, 1, 0, 1, 0, 1},
       -1,
       {{1, true}},
       {2, 3, 1, 3, 4, 3, 0, 1, 0, 1},
       true},
      {"forward while moving forward", {2, 3, 1, 1, 0, 1, 0, 1, 0, 1}, 1, {{1, false}}, {2, 3, 1, 1, 0, 1, 0, 1, 0, 1}},
      {"forward stop while moving backward",
       {2, 3, 2, 1, 0, 1, 0, 1, 0, 1},
       -1,
       {{2, false}},
       {2, 3, 2, 1, 0, 1, 0, 1, 0, 1}},
      {"backward stop restores the direction", {2, 3, 2, 1, 0, 1, 0, 1, 0, 1}, -1, {{4, true}}, initial, true},
      {"turn rates follow the forward state",
       initial,
       1,
       {{9, true, 3.5f}, {1, true, 1.5f}, {2, true, 3.5f}, {3, true, 3.5f}},
       {2, 3, 2, 1, 0, 1, 0, 5, 4, 1},
       true},
      {"negative turn keeps its sign",
       initial,
       1,
       {{11, true, -3.5f}, {1, true, -1.5f}, {12, true, 0.0f}},
       {2, 3, 1, 1, 0, 1, 0, 1, 0, 1}},
      {"turn stop of the other side", {2, 1, 0, 1, 0, 1, 0, 5, 4, 1}, 1, {{12, false}}, {2, 1, 0, 1, 0, 1, 0, 5, 4, 1}},
      {"strafe and stop", initial, 1, {{5, true}, {7, true}, {6, false}, {8, true}}, {2, 1, 0, 1, 0, 3, 0, 1, 0, 1}},
      {"a second jump is refused", initial, 1, {{13, true}, {13, false}}, {2, 1, 0, 1, 0, 1, 0, 1, 0, 4}},
      {"a flyer jumps again",
       {7, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       1,
       {{13, true}, {13, true}, {14, true}},
       {7, 1, 0, 1, 0, 1, 0, 1, 0, 4}},
      {"jump end while not jumping", initial, 1, {{14, false}}, initial},
      {"sitting while turning is refused",
       {2, 1, 0, 1, 0, 1, 0, 5, 4, 1},
       1,
       {{28, false}},
       {2, 1, 0, 1, 0, 1, 0, 5, 4, 1}},
      {"sitting while flying is refused",
       {7, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       1,
       {{28, false}},
       {7, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"sit and stand", initial, 1, {{28, true}, {1, false}, {33, true}}, initial, true},
      {"sit", initial, 1, {{28, true}}, {8, 1, 0, 1, 0, 1, 0, 1, 0, 1}, true, true},
      {"standing up under a root effect roots",
       {8, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       1,
       {{33, true}},
       {1, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       true,
       true,
       true},
      {"rooted: only turning, jump end and 34",
       {1, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       1,
       {{1, false}, {9, true}, {10, true}, {22, false}, {34, true}},
       {2, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"an unknown code copies only the strafe state",
       {2, 1, 0, 3, 4, 1, 0, 1, 0, 1},
       1,
       {{40, true}},
       {2, 1, 0, 3, 4, 3, 0, 1, 0, 1}},
      {"20 copies nothing", {2, 1, 0, 3, 4, 1, 0, 1, 0, 1}, 1, {{20, true}}, {2, 1, 0, 3, 4, 1, 0, 1, 0, 1}},
      {"halt keeps the mode and not the strafe copy",
       {6, 3, 2, 3, 3, 1, 0, 5, 3, 4},
       -1,
       {{19, true}},
       {6, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       true},
      {"root", {3, 3, 1, 3, 4, 1, 0, 5, 4, 1}, 1, {{21, true, 0.0f}}, {1, 3, 1, 3, 4, 3, 0, 5, 4, 1}, true},
      {"swimming and back", initial, 1, {{24, true}, {31, true}}, initial},
      {"sneaking and back", initial, 1, {{26, true}, {32, true}}, initial},
  };
  for (const actionCase& k : cases) {
    SCOPED_TRACE(k.name);
    character c = player();
    // The effect is added after the character is set up, so the start mode stays as the row gives
    // it. It shows when standing up: action 33 then leads to mode 1 instead of 2.
    if (k.rootEffect) c.activeNanos.push_back(activeNano{.program = rootingNano});
    // The flag and the mode both record sitting. Since the mode is written directly below, the
    // flag has to be matched by hand.
    c.sitting = k.start[0] == modeSit;
    playerMovement& m = *c.movement;
    m.components = k.start;
    m.direction = k.direction;
    // Writing the components directly bypasses action, so the forward input is derived here: the
    // signed direction while the forward state is 3, otherwise 0.
    m.forward = k.start[1] == 3 ? static_cast<float>(k.direction) : 0;
    // Starts with some motion, so that an action which halts the character can be told from one
    // which leaves the velocity alone.
    m.velocity = {0, 0, 1};
    m.speed = 1;
    for (const step& s : k.steps) {
      EXPECT_EQ(action(tables, c, s.action), s.result) << "action " << s.action;
      // This asks whether a rate was given, not whether it is nonzero, so an expected 0.0f is
      // still compared.
      if (s.turn) {
        EXPECT_EQ(m.turn, *s.turn) << "after action " << s.action;
      }
    }
    EXPECT_EQ(m.components, k.end);
    // Compared in both directions: a row without the flag requires that the velocity was kept.
    EXPECT_EQ(m.velocity == vec3{}, k.zeroVelocity);
    EXPECT_EQ(c.sitting, k.sitting);
  }
}

TEST_F(ModelTest, RefusedActionsChangeNothing) {
  character c = player();
  playerMovement& m = *c.movement;
  m.components = {2, 1, 0, 1, 0, 1, 0, 5, 4, 1};
  m.turn = 3.5f;
  // A copy by value, whereas m refers to the live state. Comparing whole structures also catches a
  // refused action that touches the turn rate.
  const playerMovement before = m;
  EXPECT_FALSE(action(tables, c, 28));
  EXPECT_FALSE(action(tables, c, 33));  // walk refuses standing
  // Action 12 stops a turn to the other side, so it must not end this one.
  EXPECT_FALSE(action(tables, c, 10 + 2));
  EXPECT_EQ(m, before);
  EXPECT_FALSE(c.sitting);
}

TEST_F(ModelTest, StrafeAndRunningSpeeds) {
  // RunSpeed 200: strafe 2 + 0.5, forward 4 + 1, backward 3 + 0.7.
  character c = player();
  // With RunSpeed 200 the shares are 200 / 400 for strafing, 200 / 200 forward and 200 × 0.0035
  // backward.
  EXPECT_FLOAT_EQ(strafeSpeed(tables, c), 2.5f);
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, c, false), 5.0f);
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, c, true), 3.7f);
  action(tables, c, 5);
  // The sign of the strafe input carries the side: action 5 gives a positive speed, action 7 a
  // negative one.
  EXPECT_FLOAT_EQ(c.movement->strafe, 2.5f);
  action(tables, c, 7);
  EXPECT_FLOAT_EQ(c.movement->strafe, -2.5f);

  c.movement->components[0] = modeFly;
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, c, true), 13.0f);

  // A great RunSpeed is capped at 15; an NPC runs at 100.
  c.stats.Speed.RunSpeed = 5000;
  // The character is still in flight mode from the step above, so it is the flying speed that
  // meets the cap here.
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, c, false), 15.0f);
  // 2 + 5000 / 400 = 14.5, which stays under 15.
  EXPECT_FLOAT_EQ(strafeSpeed(tables, c), 14.5f);
  character npc = player();
  npc.npc = true;
  // 4 + 100 / 200 = 4.5. The 200 in the character's own stats is not used.
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, npc, false), 4.5f);

  // Without health the RunSpeed counts as -500.
  character dying = player();
  dying.health = 0;
  // Forward 4 − 2.5, backward 3 − 1.75 and strafing 2 − 1.25: the penalty slows each speed but
  // leaves it above zero.
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, dying, false), 1.5f);
  EXPECT_FLOAT_EQ(runningMovementSpeed(tables, dying, true), 1.25f);
  EXPECT_FLOAT_EQ(strafeSpeed(tables, dying), 0.75f);
}

TEST_F(ModelTest, SwimmingSpeedFollowsTheSkill) {
  // Clearing the weights first keeps weighted contributions out, so the expected speed rests on
  // the Swimming value of 100 set below.
  stats.skillWeights[138] = {0, 0, 0, 0, 0, 0};
  character c = player();
  c.stats.Body.Swimming = 100;
  EXPECT_FLOAT_EQ(swimmingMovementSpeed(tables, c), 1.5f);
}

// Reads four bytes, most significant first, as a float: 3F C0 00 00 gives 1.5. There is no bounds
// check, so callers assert the block's size beforehand.
float beFloat(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = bits << 8 | b[at + i];
  return std::bit_cast<float>(bits);
}

TEST_F(ModelTest, VehicleState) {
  character c = player();
  c.running = true;
  playerMovement& m = *c.movement;
  m.velocity = {1.5f, -2, 0.25f};
  m.forward = 1;
  m.strafe = -2.5f;
  m.turn = 1.5f;
  m.components = {3, 3, 1, 3, 3, 1, 0, 5, 4, 1};
  std::vector<std::uint8_t> b = vehicleState(tables, c);
  // Velocity takes bytes 0 to 11, the components 12 to 21, and four floats start at 26, 30, 34 and
  // 38, which makes 42. The assertion stops the test before a shorter block is read past its end.
  ASSERT_EQ(b.size(), 42u);
  EXPECT_EQ(beFloat(b, 0), 1.5f);
  EXPECT_EQ(beFloat(b, 4), -2.0f);
  EXPECT_EQ(beFloat(b, 8), 0.25f);
  EXPECT_TRUE(std::equal(m.components.begin(), m.components.end(), b.begin() + 12));
  EXPECT_EQ(b[22] | b[23] | b[24], 0);
  EXPECT_EQ(b[25], 3);
  EXPECT_EQ(beFloat(b, 26), 1.0f);
  EXPECT_EQ(beFloat(b, 30), -2.5f);
  EXPECT_EQ(beFloat(b, 34), 1.5f);
  EXPECT_EQ(beFloat(b, 38), 0.0f);

  c.npc = true;
  c.running = false;
  b = vehicleState(tables, c);
  ASSERT_EQ(b.size(), 28u);
  // An NPC's block ends after byte 27 and shows no velocity, even though the movement still holds
  // one.
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 26, 27}) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[12], 3);
  // The mode in byte 12 is still 3 while this byte is 2, so the two are not the same value written
  // twice.
  EXPECT_EQ(b[25], 2);

  // An unprepared movement is shown prepared, and the character is untouched.
  character fresh;
  fresh.npc = true;
  b = vehicleState(tables, fresh);
  EXPECT_TRUE(std::equal(initial.begin(), initial.end(), b.begin() + 12));
  EXPECT_FALSE(fresh.movement);
}

TEST_F(ModelTest, BodyMass) {
  struct row {
    std::uint16_t breed, sex;
    float mass;
  };
  // Breeds 1 to 3 have a mass for sexes 2 and 3, breeds 4 and 5 for sex 1. The other combinations
  // listed fall back to 10.
  const row rows[] = {{1, 2, 0.08f}, {1, 3, 0.07f}, {2, 2, 0.075f}, {2, 3, 0.065f}, {3, 2, 0.075f},
                      {3, 3, 0.06f}, {4, 1, 0.1f},  {5, 1, 0.1f},   {6, 0, 10},     {6, 2, 10},
                      {1, 1, 10},    {0, 0, 10},    {7, 3, 10},     {4, 2, 10}};
  for (const row& r : rows) {
    // Race, fatness, side and head bits do not matter.
    auto appearance = static_cast<std::uint16_t>(0xFE0F | r.breed << 4 | r.sex << 7);
    EXPECT_FLOAT_EQ(bodyMass(appearance), r.mass) << "breed " << r.breed << " sex " << r.sex;
  }
}

// A stack weighs count × volume / energy in whole numbers, where attribute 2 is the volume and 212
// the energy. 30 × 20 / 100 is 6, and 4 × 20 / 100 truncates to 0.
TEST_F(ModelTest, CarriedMass) {
  addItem(100, 51005, 1, {{2, 20}, {212, 100}});
  addItem(101, 51005, 1, {{2, 20}, {212, 0}});
  addItem(102, 51005, std::nullopt, {{2, 20}, {212, 1'234'567'890}});
  addItem(103, 51017, 1, {{2, 1000}, {30, 9}});      // portable container
  addItem(104, 51017, 1, {{2, 1000}, {30, 1}});      // container kind, not carried as one
  addItem(105, 51005, 1, {{2, 10}, {212, 100}});     // family low, QL 1
  addItem(106, 51005, 200, {{2, 210}, {212, 100}});  // family high, QL 200
  // Both templates map to the same low and high pair, so an item may name either one. At quality
  // 100 the volume is 10 + 200 × 99 / 199, about 109.5, which counts as 109.
  content.ItemFamilies[105] = {105, 106};
  content.ItemFamilies[106] = {105, 106};
  struct row {
    const char* name;
    carriedItem item;
    std::int32_t mass;
  };
  const row rows[] = {
      {"stack of 30 at volume 20 and energy 100",
       {.Slot = 64, .Type = 51005, .Template = 100, .Quality = 1, .Count = 30},
       6},
      {"energy 0 counts as 1", {.Slot = 64, .Type = 51005, .Template = 101, .Quality = 1, .Count = 30}, 600},
      {"energy 1234567890 counts as 1", {.Slot = 64, .Type = 51005, .Template = 102, .Count = 3}, 60},
      {"division truncates", {.Slot = 64, .Type = 51005, .Template = 100, .Quality = 1, .Count = 4}, 0},
      {"equipment is not carried", {.Slot = 63, .Type = 51005, .Template = 101, .Quality = 1, .Count = 1}, 0},
      {"a container is not carried", {.Slot = 65, .Type = 51017, .Template = 103, .Quality = 1, .Count = 1}, 0},
      {"without both container flags it is",
       {.Slot = 65, .Type = 51017, .Template = 104, .Quality = 1, .Count = 1},
       1000},
      {"a missing template weighs nothing", {.Slot = 64, .Type = 51005, .Template = 999, .Quality = 1, .Count = 9}, 0},
      {"QL 100 between the family's templates",
       {.Slot = 64, .Type = 51005, .Template = 105, .Quality = 100, .Count = 100},
       109},
      {"QL 200 uses the high template",
       {.Slot = 64, .Type = 51005, .Template = 105, .Quality = 200, .Count = 100},
       210},
      {"quality 0 is not interpolated", {.Slot = 64, .Type = 51005, .Template = 106, .Quality = 0, .Count = 100}, 210},
      {"another type is not interpolated",
       {.Slot = 64, .Type = 51018, .Template = 105, .Quality = 100, .Count = 100},
       10},
  };
  for (const row& r : rows) {
    EXPECT_EQ(carriedMass(content, std::span(&r.item, 1)), r.mass) << r.name;
  }
  std::vector<carriedItem> all;
  for (const row& r : rows) all.push_back(r.item);
  // Stacks are truncated one by one before they are added. The 0.8 and roughly 0.5 dropped from
  // two of the rows would otherwise raise the total by 1.
  EXPECT_EQ(carriedMass(content, all), 6 + 600 + 60 + 1000 + 109 + 210 + 210 + 10);
}

TEST_F(ModelTest, RootEffects) {
  character c = player();
  EXPECT_FALSE(hasRootEffect(tables, c));
  c.activeNanos.push_back(activeNano{.program = harmlessNano});
  // A program without a record must be passed over without ending the search, since the rooting
  // one added later still has to be found.
  c.activeNanos.push_back(activeNano{.program = 12345});  // no record
  EXPECT_FALSE(hasRootEffect(tables, c));
  c.activeNanos.push_back(activeNano{.program = rootingNano});
  EXPECT_TRUE(hasRootEffect(tables, c));
}

// The carried mass of a character comes from its own inventory: the stack in
// the general inventory counts, the worn item does not, and a flying vehicle
// in slot 1 makes an unprepared movement fly.
TEST_F(ModelTest, MovementMassReadsTheInventory) {
  addItem(100, 51005, 1, {{2, 20}, {212, 100}});
  addItem(102, 51005, std::nullopt, {{2, 20}, {212, 1'234'567'890}});
  addItem(117322, 51022, 30, {{30, 5}});
  character c = player();
  c.inventory = box<playerInventory>::of();
  c.inventory->Items = {
      {.ID = 1, .Type = 51005, .Template = 100, .Quality = 1, .Slot = 64, .Count = 30, .Ammo = 0},
      {.ID = 2, .Type = 51005, .Template = 102, .Quality = 0, .Slot = 70, .Count = 3, .Ammo = 0},
      {.ID = 3, .Type = 51005, .Template = 102, .Quality = 0, .Slot = 9, .Count = 3, .Ammo = 0},
  };
  // 30 × 20 / 100 + 3 × 20 / 1
  EXPECT_EQ(movementMass(tables, c).first, 6 + 60);
  // The body's mass is returned separately and is not added to the carried 66.
  EXPECT_FLOAT_EQ(movementMass(tables, c).second, 0.08f);

  // Dropping the prepared state leaves the inventory to decide, so adding the vehicle below is
  // enough to change the answer.
  c.movement = {};
  EXPECT_FALSE(flyingState(c));
  c.inventory->Items.push_back(
      {.ID = 4, .Type = 51022, .Template = 117322, .Quality = 30, .Slot = 1, .Count = 1, .Ammo = 0});
  EXPECT_TRUE(flyingState(c));
}

}  // namespace
}  // namespace qv
