// Route planning and the navigation workers in a static interior of one
// 20 × 20 room with an obstacle: a block over x 9..11 from the south wall to
// z = 14, leaving a passage to its north. Routes around it, goals without
// ground, cancellation, the request protocol with its queue of 32, and the
// stop that joins the workers (also the zone task's own stop).
#include "npc_rules/navigation_workers.hpp"
#include "npc_rules/npc_navigation.hpp"

#include "database/player_deletion.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/mission_scene.hpp"
#include "missions/accepted_mission.hpp"
#include "session/player_deletion.hpp"
#include "geometry/scene_fixture.hpp"
#include "simulation/zone_loop.hpp"
#include "npc_fixture.hpp"

#include <cmath>
#include <algorithm>
#include <thread>

namespace qv {
namespace {

using namespace npctest;
using namespace scenetest;
using namespace std::chrono_literals;

constexpr std::uint32_t interior = 40;
constexpr std::uint32_t missionLibrary = 41;
constexpr std::uint32_t creature = 31001;
constexpr std::uint32_t creatureModel = 5001;
constexpr float standing = 1.01f;

worldFiles interiorFiles() {
  worldFiles f;
  f.outdoor(outdoorID, 1, {});
  tools::surfaceMesh room;
  addFloor(room, 1, 0, 20, 0, 20);
  addQuad(room, {9, 0, 0}, {9, 0, 14}, {9, 6, 14}, {9, 6, 0});      // west face
  addQuad(room, {11, 0, 0}, {11, 6, 0}, {11, 6, 14}, {11, 0, 14});  // east face
  addQuad(room, {9, 0, 14}, {11, 0, 14}, {11, 6, 14}, {9, 6, 14});  // north face
  f.library(interior, 10, 10, {scenetest::room({0, 0, 10, 10}, {10, 1, 10})}, {{0, room}});
  // The same room for mission worlds, with an exterior door on its south side.
  f.library(missionLibrary, 10, 10, {scenetest::room({0, 0, 10, 10}, {10, 1, 10}, {{-1, (2 << 2) | 2}})}, {{0, room}});
  f.add(resourceCollisionModel, creatureModel, tools::modelRecord(9, 9));
  return f;
}

bool near(const vec3& a, const vec3& b, double within) {
  double d = 0;
  for (int i = 0; i < 3; ++i) d += std::pow(double(a[i]) - b[i], 2);
  return d < within * within;
}

struct NavigationTest : npcZoneTest {
  Monster species;

  void SetUp() override {
    npcZoneTest::SetUp();
    species.MonsterData = creature;
    species.Stats[12] = creatureModel;
    content.MonstersByData[creature] = &species;
    zone->geometry = geometryOf(interiorFiles());
    auto scene = zone->geometry->staticDungeon(interior);
    ASSERT_TRUE(scene) << scene.error().message();
    zone->geometry->interiors.emplace(interior, std::make_shared<const missionScene>(std::move(*scene)));
  }
  void TearDown() override {
    if (zone) stopNavigation(*zone);
    npcZoneTest::TearDown();
  }

  std::shared_ptr<character> creatureAt(vec3 at, std::uint32_t id = 1'000'000) {
    auto npc = addRoamer(id, at, interior);
    npc->monsterData = creature;
    npc->geometry = zone->geometry;
    return npc;
  }
  movementTables tables() const { return movementTablesOf(*zone); }
  std::vector<vec3> plan(const character& npc, vec3 goal, const qv::signal& cancel = {}, const qv::signal& stop = {}) {
    navigationJob job;
    job.actor = std::make_shared<character>(npc);
    job.destination = goal;
    return planNPCRoute(tables(), job, cancel, stop, goal);
  }
  // Asks until the route is delivered (the worker runs beside the test); the
  // bound is generous, since a search under a sanitizer on a busy machine
  // takes well over ten seconds.
  void awaitRoute(character& npc, vec3 goal) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (requestNPCRoute(*zone, npc, now(), goal)) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "no route was delivered";
  }
};

TEST_F(NavigationTest, RoutesGoStraightWhenTheyCanAndAroundTheObstacleWhenTheyMust) {
  auto npc = creatureAt({5, standing, 5});
  const vec3 inSight{5, standing, 12};
  EXPECT_EQ(plan(*npc, inSight), std::vector<vec3>{inSight}) << "a goal in plain sight needs no search";

  const vec3 behind{15, standing, 5};
  const std::vector<vec3> route = plan(*npc, behind);
  ASSERT_GE(route.size(), 2u);
  EXPECT_EQ(route.back(), behind);
  EXPECT_TRUE(std::any_of(route.begin(), route.end(), [](const vec3& p) { return p[2] > 14; }))
      << "the route passes north of the block";
  EXPECT_LT(route.front()[0], 11.0f) << "the first waypoint lies before the passage";
  // Every leg of it is a straight walk.
  character walker = *npc;
  for (const vec3& p : route) {
    ASSERT_TRUE(probeNPCWalk(tables(), walker, p));
    EXPECT_TRUE(near(walker.position, p, 0.1));
  }
}

TEST_F(NavigationTest, AGoalWithoutGroundOrACancelledSearchHasNoRoute) {
  auto npc = creatureAt({5, standing, 5});
  EXPECT_TRUE(plan(*npc, {30, standing, 5}).empty()) << "outside every room";
  qv::signal cancelled, stopped;
  cancelled.close();
  stopped.close();
  EXPECT_TRUE(plan(*npc, {15, standing, 5}, cancelled).empty());
  EXPECT_TRUE(plan(*npc, {15, standing, 5}, {}, stopped).empty());
}

TEST_F(NavigationTest, ARouteIsQueuedThenTakenOverAndAnEmptyOneWaitsASecond) {
  auto npc = creatureAt({5, standing, 5});
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {15, standing, 5})) << "queued, not finished";
  ASSERT_TRUE(npc->motion->navigation);
  ASSERT_EQ(zone->navigation.size(), 1u);
  awaitRoute(*npc, {15, standing, 5});
  EXPECT_FALSE(npc->motion->navigation);
  ASSERT_FALSE(npc->motion->route.empty());
  EXPECT_EQ(npc->motion->route.back(), (vec3{15, standing, 5}));
  EXPECT_EQ(npc->motion->routeRetry, wallTime{});

  npc->motion->route.clear();
  awaitRoute(*npc, {30, standing, 5});
  EXPECT_TRUE(npc->motion->route.empty());
  EXPECT_EQ(npc->motion->routeRetry, now() + 1s);
}

TEST_F(NavigationTest, AJobThatNoLongerFitsTheNPCIsCancelledAndReplaced) {
  auto npc = creatureAt({5, standing, 5});
  // A worker that takes no jobs keeps the first one in flight.
  zone->navigation[interior] = std::make_shared<zoneNavigator>(*zone);
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {15, standing, 5}));
  const auto first = npc->motion->navigation;
  ASSERT_TRUE(first);
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {16, standing, 5})) << "it still fits: nothing new";
  EXPECT_EQ(npc->motion->navigation, first);
  npc->position[0] += 0.001f;
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {15, standing, 5}));
  EXPECT_TRUE(first->cancel.closed());
  ASSERT_TRUE(npc->motion->navigation);
  EXPECT_NE(npc->motion->navigation, first);
}

TEST_F(NavigationTest, AFullQueueRefusesTheRequestAndLeavesNoJobInFlight) {
  auto idle = std::make_shared<zoneNavigator>(*zone);
  zone->navigation[interior] = idle;
  for (std::size_t i = 0; i < navigationQueueLength; ++i) {
    auto npc = creatureAt({5, standing, 5}, 1'000'000 + std::uint32_t(i));
    EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {15, standing, 5}));
    EXPECT_TRUE(npc->motion->navigation);
  }
  auto late = creatureAt({5, standing, 5}, 1'000'100);
  EXPECT_FALSE(requestNPCRoute(*zone, *late, now(), {15, standing, 5}));
  EXPECT_FALSE(late->motion->navigation);
  EXPECT_EQ(idle->jobs.size(), navigationQueueLength);
}

TEST_F(NavigationTest, StoppingEndsEveryWorkerOnceAndNoneStartsAgain) {
  auto npc = creatureAt({5, standing, 5});
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {15, standing, 5}));
  const std::shared_ptr<zoneNavigator> worker = zone->navigation.at(interior);
  stopNavigation(*zone);
  EXPECT_TRUE(worker->done.closed()) << "the stop waits for its workers";
  EXPECT_TRUE(zone->navigation.empty());
  stopNavigation(*zone);
  npc->motion->navigation.reset();
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), {15, standing, 5}));
  EXPECT_FALSE(npc->motion->navigation);
  EXPECT_TRUE(zone->navigation.empty()) << "a stopped zone starts no worker";
}

TEST_F(NavigationTest, TheZoneTasksStopJoinsItsWorkers) {
  auto npc = creatureAt({5, standing, 5});
  std::shared_ptr<zoneNavigator> worker;
  zoneSteps steps;
  steps.stopNavigation = [](server& z) { stopNavigation(z); };
  auto rt = newZoneRuntime(std::move(zone), std::move(steps));
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneFn>([&](server& z) {
    requestNPCRoute(z, *npc, z.clock->wallNow(), {15, standing, 5});
    worker = z.navigation.at(interior);
    return error{};
  }),
                               false));
  ASSERT_TRUE(worker);
  rt->stopping.close();
  rt->done.wait();
  EXPECT_TRUE(worker->done.closed());
}

// A mission world removed while a route is planned in it (its owner's
// deletion takes it): the removal stops the zone's workers and waits for
// them before the world's scene goes, so no search reads a scene that is
// leaving (the thread sanitizer run checks the order as well).
TEST_F(NavigationTest, ADeletedOwnersMissionWorldGoesOnlyAfterItsRouteWorkerHasEnded) {
  constexpr std::uint32_t world = 70000;
  missionLayout layout;
  layout.library = missionLibrary;
  layout.width = 2;
  layout.depth = 2;
  layout.floorHeight = 4;
  layout.rooms = {{0, 0, 0, 0, 0}};
  const error added = zone->geometry->addMission(world, layout);
  ASSERT_FALSE(added) << added;
  const auto scene = zone->geometry->mission(world);
  ASSERT_TRUE(scene);
  // The static interior's room, placed where the layout put it.
  const vec3 origin = scene->rooms.at(0).position;
  const auto at = [&](float x, float z) { return vec3{origin[0] - 10 + x, standing, origin[2] - 10 + z}; };
  auto npc = creatureAt(at(5, 5));
  npc->playfield = world;
  // A route around the block is found in the mission world's scene.
  awaitRoute(*npc, at(15, 5));
  ASSERT_GE(npc->motion->route.size(), 2u);

  npc->motion->route.clear();
  npc->position = at(5, 6);
  EXPECT_FALSE(requestNPCRoute(*zone, *npc, now(), at(15, 6)));
  ASSERT_TRUE(npc->motion->navigation);
  const std::shared_ptr<zoneNavigator> worker = zone->navigation.at(world);
  // Once the worker has taken the job, the owner is deleted.
  for (int i = 0; i < 10000 && worker->jobs.size() != 0; ++i) std::this_thread::sleep_for(1ms);
  auto mission = std::make_shared<acceptedMission>();
  mission->owner = 7;
  mission->world = world;
  playerDeletion deletion(7);
  deletion.actors = {7};
  combatOutbox outbox;
  applyPlayerDeletion(*zone, deletion, mission, outbox);
  EXPECT_TRUE(worker->done.closed()) << "the removal waited for the worker";
  EXPECT_TRUE(zone->navigation.empty());
  EXPECT_FALSE(zone->geometry->mission(world)) << "and removed the scene after it";
  EXPECT_EQ(zone->retiredMission, mission);
}

}  // namespace
}  // namespace qv
