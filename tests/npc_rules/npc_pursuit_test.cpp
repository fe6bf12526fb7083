// Pursuit on a playfield without a collision world: a fighting NPC runs to
// its target and stops within reach, re-announces its route when the target
// moves, and an NPC whose fight ended away from home walks back and roams
// again after its pause.
#include "npc_rules/npc_motion.hpp"
#include "npc_rules/npc_ticks.hpp"

#include "gamedata/npc_combat.hpp"
#include "npc_fixture.hpp"

#include <cmath>

namespace qv {
namespace {

using namespace npctest;
using namespace std::chrono_literals;

double distance(const vec3& a, const vec3& b) {
  return std::sqrt(std::pow(double(a[0]) - b[0], 2) + std::pow(double(a[1]) - b[1], 2) +
                   std::pow(double(a[2]) - b[2], 2));
}

struct NPCPursuitTest : npcZoneTest {
  NPCCombatProfile profile;

  // A hunter with a combat profile fighting `target`.
  std::shared_ptr<character> addHunter(vec3 at, std::uint32_t target) {
    auto npc = addRoamer(1'000'000, at);
    // Aliasing an empty shared_ptr gives a pointer that owns nothing: no count is kept and nothing
    // is deleted. The profile is a fixture member, so it must not be used through an NPC that
    // outlives the fixture.
    npc->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const void>(), &profile);
    npc->fighting = target;
    return npc;
  }
  void step() {
    // The clock moves before the NPCs do, so each stage has a quarter second to walk off.
    clk.advance(250ms);
    advanceNPCs(*zone, now());
  }
};

TEST_F(NPCPursuitTest, APursuerRunsToItsTargetAnnouncingItsRouteAndStopsWithinReach) {
  auto player = addPlayer(1, {100, 0, 100});
  auto npc = addHunter({100, 0, 120}, 1);
  step();
  ASSERT_TRUE(npc->motion->moving);
  EXPECT_TRUE(npc->running);
  auto routes = receivedOf(1, routeMessage, npc->id);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0][48], 23) << "a pursuer runs";
  EXPECT_EQ(npc->motion->destination, player->position);

  int stages = 0;
  // Forty stages are ten seconds of running for a 20 m distance. The limit turns a pursuer that
  // never arrives into a failed assertion instead of an endless loop.
  while (npc->motion->moving && stages < 40) {
    step();
    ++stages;
  }
  ASSERT_FALSE(npc->motion->moving) << "it stops on reaching its target";
  EXPECT_LT(distance(npc->position, player->position), 2.0);
  EXPECT_GT(distance(npc->position, player->position), 0.5) << "it stops at reach, not on top of its target";
  EXPECT_EQ(receivedOf(1, movementStateMessage, npc->id).size(), 1u);

  // Within reach it stays and says nothing more.
  const vec3 held = npc->position;
  for (int i = 0; i < 8; ++i) step();
  EXPECT_EQ(npc->position, held);
  // This can hold only because reading takes messages off the client's queue: the route announced
  // at the start was consumed by the earlier read.
  EXPECT_TRUE(receivedOf(1, routeMessage, npc->id).empty());
}

TEST_F(NPCPursuitTest, APursuerReannouncesItsRouteOnlyWhenItsTargetMoves) {
  auto player = addPlayer(1, {100, 0, 100});
  auto npc = addHunter({100, 0, 140}, 1);
  step();
  step();
  // The announcements of the first two stages are thrown away, so the next check sees nothing but
  // what the third stage sends.
  received(1);
  step();
  EXPECT_TRUE(receivedOf(1, routeMessage, npc->id).empty()) << "a standing target: nothing new";
  // One centimetre is enough to count as a move, and the new destination must equal the target's
  // position exactly, not merely lie near it.
  player->position[2] += 0.01f;
  step();
  const auto routes = receivedOf(1, routeMessage, npc->id);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(npc->motion->destination, player->position);
}

TEST_F(NPCPursuitTest, AReturningNPCWalksHomeAndRoamsAgainThreeToEightSecondsLater) {
  addPlayer(1, {100, 0, 100});
  auto npc = addHunter({110, 0, 110}, 0);
  npc->motion->home = {100, 0, 110};
  // The end of a fight is set up by hand: no target, home 10 m away and the returning flag raised.
  npc->motion->returning = true;
  int stages = 0;
  while (npc->motion->returning && stages < 40) {
    step();
    ++stages;
  }
  ASSERT_FALSE(npc->motion->returning);
  EXPECT_FALSE(npc->motion->moving);
  EXPECT_LT(distance(npc->position, npc->motion->home), 1.0);
  // The loop ends in the very stage that clears the flag, so now() is still the moment of arrival
  // and the pause can be measured from it.
  EXPECT_GE(npc->motion->nextMove, now() + 3s);
  EXPECT_LE(npc->motion->nextMove, now() + 8s);
  EXPECT_EQ(zone->npcLocations.at(npc->id), npcCellOf(950, npc->position));
}

TEST_F(NPCPursuitTest, ANPCWithoutAProfileOrAFightIsNotPursuing) {
  auto npc = addRoamer(1'000'000, {100, 0, 100});
  combatOutbox outbox;
  EXPECT_FALSE(advanceNPCPursuit(*zone, *npc, now(), outbox, 0.25)) << "no profile";
  npc->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const void>(), &profile);
  // The profile is now present, so this refusal comes from the other condition: there is neither a
  // target nor a way home to walk.
  EXPECT_FALSE(advanceNPCPursuit(*zone, *npc, now(), outbox, 0.25)) << "neither fighting nor returning";
}

}  // namespace
}  // namespace qv
