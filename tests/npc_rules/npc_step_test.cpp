// The NPC step on a playfield without a collision world: the staggered first
// walks, roaming around home with route and stop messages, the root effect,
// the quarter-second cap, the walk along route waypoints, and the route
// message's layout.
#include "npc_rules/npc_motion.hpp"
#include "npc_rules/npc_packets.hpp"
#include "npc_rules/npc_ticks.hpp"

#include "npc_fixture.hpp"

#include <cmath>

namespace qv {
namespace {

using namespace npctest;
using namespace std::chrono_literals;

constexpr std::uint32_t rootingNano = 900;

// Height is left out, so the roaming and arrival bounds below are measured on the ground plane.
double horizontal(const vec3& a, const vec3& b) { return std::hypot(double(a[0]) - b[0], double(a[2]) - b[2]); }

struct NPCStepTest : npcZoneTest {
  // The content table stores this item's address, so it has to be a fixture member and not a local
  // of SetUp.
  Item root;

  void SetUp() override {
    npcZoneTest::SetUp();
    root.ID = rootingNano;
    ItemSection section;
    section.Type = 2;
    section.Subtype = 0;
    ItemFunction f;
    f.ID = 53068;
    ItemArgument flags;
    flags.Integer = 4;
    f.Arguments.push_back(flags);
    // Each push_back and the list here copy what they are given. The argument therefore goes into
    // the function first, then the function into the section, then the section into the program; a
    // change made to a local after its copy would be lost.
    section.Functions = std::vector<ItemFunction>{f};
    root.Sections.push_back(section);
    content.NanosByID[rootingNano] = &root;
  }

  void step(std::chrono::milliseconds dt = 250ms) {
    clk.advance(dt);
    advanceNPCs(*zone, now());
  }
  // Steps until the NPC starts a walk; answers the stages it took.
  int untilMoving(const character& npc, int limit = 200) {
    // Answers count from 1 and -1 means the limit ran out, which is why callers assert a result
    // above 0. The default limit of 200 stages is 50 seconds, well beyond the longest first delay
    // of 8 seconds.
    for (int i = 1; i <= limit; ++i) {
      step();
      if (npc.motion->moving) return i;
    }
    return -1;
  }
};

TEST_F(NPCStepTest, AWokenPopulationSpreadsItsFirstWalksOverEightSeconds) {
  addPlayer(1, {100, 0, 100});
  auto late = addRoamer(1'000'031, {104, 0, 100});
  auto early = addRoamer(1'000'032, {96, 0, 100});
  const wallTime first = now();
  // No time has passed at this call, so it only sets the first walk times. Both expected values
  // fit (id mod 32 + 1) × 250 ms: 1,000,032 leaves 0 and waits 250 ms, while 1,000,031 leaves 31
  // and waits 32 × 250 ms = 8 s.
  advanceNPCs(*zone, first);
  EXPECT_EQ(late->motion->nextMove, first + 8s);
  EXPECT_EQ(early->motion->nextMove, first + 250ms);
  EXPECT_FALSE(early->motion->moving);
  step();
  EXPECT_TRUE(early->motion->moving);
  EXPECT_FALSE(late->motion->moving);
}

TEST_F(NPCStepTest, ARoamerWalksWithinFourMetresOfHomeAndItsViewersSeeEveryWalkAndStop) {
  addPlayer(1, {100, 0, 100});
  const vec3 home{105, 2, 100};
  auto npc = addRoamer(1'000'000, home);
  int walks = 0, stops = 0;
  bool wasMoving = false;
  // 800 stages make 200 seconds, time for many walks and pauses. Starts and stops are found by
  // comparing the moving flag with its value after the previous stage.
  for (int stage = 0; stage < 800; ++stage) {
    step();
    // The queue is read in each stage, even when nothing is expected, so that a route found here
    // belongs to this stage and the size checks below mean one message per start or stop.
    const auto routes = receivedOf(1, routeMessage, npc->id);
    if (npc->motion->moving && !wasMoving) {
      ++walks;
      const vec3 d = npc->motion->destination;
      EXPECT_LE(horizontal(d, home), 4.0);
      EXPECT_EQ(d[1], home[1]);
      ASSERT_EQ(routes.size(), 1u) << "the walk is announced in the stage it starts";
      EXPECT_EQ(getU32(routes[0], 36), characterIdentity);
      EXPECT_EQ(routes[0][48], 22) << "a roamer walks";
      EXPECT_EQ(getU32(routes[0], 61), 2u) << "position and destination";
    }
    if (!npc->motion->moving && wasMoving) {
      ++stops;
      ASSERT_EQ(routes.size(), 1u);
      EXPECT_EQ(routes[0].size(), 36u + 32u) << "the still message (29 bytes, padded)";
      EXPECT_EQ(routes[0][48], 19);
      // Arrival is judged by nearness, so the NPC stops up to a metre short of the destination and
      // is not placed on it.
      EXPECT_LE(horizontal(npc->position, npc->motion->destination), 1.0);
    }
    EXPECT_EQ(npc->position[1], home[1]) << "no terrain: the walk keeps its height";
    // The millimetre on top of the 4 m allows for float rounding in the summed steps.
    EXPECT_LE(horizontal(npc->position, home), 4.0 + 1e-3);
    wasMoving = npc->motion->moving;
  }
  EXPECT_GE(walks, 5);
  // The run may end in the middle of a walk, so the last start can lack its stop.
  EXPECT_GE(stops, walks - 1);
  EXPECT_EQ(zone->npcLocations.at(npc->id), npcCellOf(950, npc->position)) << "refiled as it walks";
}

TEST_F(NPCStepTest, ARootedNPCStopsAtOnceInMidWalkAndStaysPut) {
  addPlayer(1, {100, 0, 100});
  auto npc = addRoamer(1'000'000, {105, 0, 100});
  ASSERT_GT(untilMoving(*npc), 0);
  // The destination is overwritten once the walk has begun. A chosen one lies within 4 m of home
  // and might be reached before the root takes hold, which would make the stop prove nothing.
  npc->motion->destination = {105, 0, 90};  // far enough to be walking still
  step();
  ASSERT_TRUE(npc->motion->moving);
  // The walk's own announcement is discarded here, leaving the stop as the message to count.
  received(1);
  // An hour outlasts the 80 stages (20 seconds) that follow, so the effect cannot run out during
  // the test. Those 20 seconds also exceed the 8 second roaming pause, so a root that merely
  // delayed the next walk would be noticed.
  npc->activeNanos.push_back(activeNano{.program = rootingNano, .expiresAt = now() + 1h});
  step();
  EXPECT_FALSE(npc->motion->moving);
  EXPECT_EQ(receivedOf(1, movementStateMessage, npc->id).size(), 1u) << "the stop is told";
  const vec3 held = npc->position;
  for (int i = 0; i < 80; ++i) step();
  EXPECT_EQ(npc->position, held);
  EXPECT_FALSE(npc->motion->moving);
}

TEST_F(NPCStepTest, InPartsEachWalkerMovesOnlyInItsOwnPartByTheTimeSinceItsOwnLastMove) {
  addPlayer(1, {100, 0, 100});
  // Ids 1,000,000 and 1,000,001 fall in parts 10 and 11 of the 250 ms step.
  auto first = addRoamer(1'000'000, {105, 0, 100});
  auto second = addRoamer(1'000'001, {95, 0, 100});
  // The two neighbouring ids land in neighbouring parts: with fifteen parts, 1,000,000 leaves 10
  // and 1,000,001 leaves 11. The loop below relies on exactly these numbers.
  ASSERT_EQ(actionSlice::partOf(first->id), 10u);
  ASSERT_EQ(actionSlice::partOf(second->id), 11u);
  ASSERT_GT(untilMoving(*first), 0);
  ASSERT_GT(untilMoving(*second), 0);
  first->motion->destination = {105, 0, 60};  // far enough not to arrive
  second->motion->destination = {95, 0, 60};
  for (auto* walker : {first.get(), second.get()}) {
    walker->motion->moving = true;
    walker->motion->nextMove = now();  // one that arrived meanwhile walks on at once
  }
  step();

  // A period in parts, each part a fifteenth of it later: a walker moves only
  // in its own part.
  const auto fifteenth = std::chrono::nanoseconds(250ms) / actionSlice::parts;
  // An actionSlice is a bit mask with one bit per part, so this runs a single part at the current
  // time.
  const auto runPart = [&](std::uint32_t part) { advanceNPCs(*zone, now(), actionSlice{1u << part}); };
  for (std::uint32_t part = 0; part < actionSlice::parts; ++part) {
    SCOPED_TRACE(part);
    const vec3 a = first->position, b = second->position;
    clk.advance(fifteenth);
    runPart(part);
    // Before this loop a full step moved both walkers. Part 10 is the eleventh to run, so the
    // first walker then covers eleven fifteenths of a period, and it must stand still in the
    // fourteen other parts.
    EXPECT_EQ(horizontal(first->position, a) > 0, part == 10);
    EXPECT_EQ(horizontal(second->position, b) > 0, part == 11);
  }
  // It moves by the time since its own part last ran: run again at once, not
  // at all; a period later, further than 100 ms after that.
  runPart(10);
  // The call above uses up the four fifteenths that passed since part 10 ran in the loop. From
  // here the walker has no time owed, so the later distances measure only the pauses set below.
  vec3 before = first->position;
  runPart(10);
  EXPECT_EQ(first->position, before);
  clk.advance(250ms);
  runPart(10);
  const double period = horizontal(first->position, before);
  before = first->position;
  clk.advance(100ms);
  runPart(10);
  const double shorter = horizontal(first->position, before);
  EXPECT_GT(shorter, 0.0);
  EXPECT_LT(shorter, period);
}

TEST_F(NPCStepTest, AStageAfterALongPauseMovesByAtMostAQuarterSecondOfWalking) {
  addPlayer(1, {100, 0, 100});
  auto npc = addRoamer(1'000'000, {105, 0, 100});
  ASSERT_GT(untilMoving(*npc), 0);
  npc->motion->destination = {105, 0, 90};  // far enough not to arrive
  const vec3 before = npc->position;
  step(30s);
  EXPECT_GT(horizontal(npc->position, before), 0.0);
  // The 30 second pause counts as 0.25 s, and 0.25 × 1.5 = 0.375 m is the most it may walk.
  // Uncapped, 30 s at that speed would be 45 m, enough to reach the destination 10 m away.
  EXPECT_LE(horizontal(npc->position, before), 0.25 * 1.5 + 1e-4);
}

TEST_F(NPCStepTest, WaypointsWithinAMetreAreDroppedAndAnEmptiedRouteHasArrived) {
  struct walkCase {
    const char* name;
    std::vector<vec3> route;
    bool arrived;
    std::size_t left;
  };
  // The near waypoints both lie 0.5 m from the start, so one call has to drop several in a row.
  // The last case separates a route that was emptied from one that was empty to begin with:
  // without waypoints the walk heads for the destination 20 m away and has not arrived.
  const std::vector<walkCase> cases = {
      {"two near waypoints only", {{100.5f, 0, 100}, {100, 0, 100.5f}}, true, 0},
      {"two near, then a far one", {{100.5f, 0, 100}, {100, 0, 100.5f}, {110, 0, 100}}, false, 1},
      {"no route, a far destination", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto npc = addNPC(1'000'000, 950, {100, 0, 100});
    npc->motion->route = c.route;
    const auto [arrived, blocked] = advanceNPCMotion(*zone, *npc, 0.25, {100, 0, 120});
    EXPECT_EQ(arrived, c.arrived);
    EXPECT_FALSE(blocked);
    EXPECT_EQ(npc->motion->route.size(), c.left);
  }
}

TEST_F(NPCStepTest, TheRouteMessageNamesAtMostThirtyPointsAndTheStillOneNone) {
  // This character belongs to no zone: the packet is built from the NPC and the given position
  // alone. It needs its motion box, since the moving flag and the waypoints are kept there.
  character npc;
  npc.id = 1'000'007;
  npc.npc = true;
  npc.position = {10, 0, -5};
  npc.motion = box<npcMotion>::of();
  const auto still = npcRoutePacket(npc, npc.position);
  // The comparison skips the 36 bytes in front of the body and stops after 29, which leaves out
  // the padding at the end.
  const std::vector<std::uint8_t> stillBody(still.begin() + 36, still.begin() + 36 + 29);
  const std::vector<std::uint8_t> expected{0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0x13, 0x41, 0x20,
                                           0, 0, 0, 0, 0, 0, 0xC0, 0xA0, 0, 0, 0, 0, 0,    0};
  EXPECT_EQ(stillBody, expected);

  npc.motion->moving = true;
  npc.running = true;
  // Each waypoint carries its index as x, so the number read from a slot tells which waypoint was
  // written there. Slot 0 is the current position, so slot 29, the last of the thirty, must hold
  // waypoint 28.
  for (int i = 0; i < 40; ++i) npc.motion->route.push_back({float(i), 1, 2});
  const auto walking = npcRoutePacket(npc, npc.position);
  EXPECT_EQ(walking[48], 23);
  EXPECT_EQ(getU32(walking, 61), 30u);
  // Each point takes 12 bytes and the body without points takes 29, so the unpadded length is 36 +
  // 29 + 360 = 425.
  EXPECT_EQ(walking.size(), paddedLength(36 + 29 + 12 * 30));
  // The current position, then the first 29 waypoints.
  EXPECT_EQ(getU32(walking, 65), 0x41200000u);
  EXPECT_EQ(getU32(walking, 65 + 12 * 29), 0x41E00000u) << "waypoint 28 at x = 28";
}

}  // namespace
}  // namespace qv
