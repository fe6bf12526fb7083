/*
 * Moves an NPC that fights towards its opponent, or one that returns towards its home, one time
 * step per call. A step picks the target, takes a planned route from the navigation worker on
 * physical playfields, walks it in short force-driven sub-steps and then settles whether the NPC
 * arrived, was blocked or goes on. `npc.motion` keeps the route, the pending job and the moving
 * flag between steps.
 */
#include "npc_rules/npc_motion.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/threat.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "movement/surface.hpp"
#include "npc_rules/navigation_workers.hpp"
#include "npc_rules/npc_navigation.hpp"
#include "npc_rules/npc_packets.hpp"
#include "npc_rules/npc_step.hpp"
#include "world/npc_restore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv {

namespace {

double horizontalSquared(const vec3& a, const vec3& b) {
  const double dx = double(a[0]) - double(b[0]), dz = double(a[2]) - double(b[2]);
  return dx * dx + dz * dz;
}

double distanceSquared3(const vec3& a, const vec3& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i) {
    const double k = double(a[i]) - double(b[i]);
    d += k * k;
  }
  return d;
}

std::shared_ptr<character> characterOf(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second;
}

// Refiles the NPC in the index however the pursuit step ends.
struct refileOnExit {
  server& zone;
  character& npc;
  ~refileOnExit() { indexNPC(zone, npc); }
};

}  // namespace

// The worker shares the job, so dropping it here does not end the planning; closing `cancel` first
// makes the planner return early.
void cancelNPCRoute(server&, character& npc) {
  if (!npc.motion || !npc.motion->navigation) return;
  npc.motion->navigation->cancel.close();
  npc.motion->navigation.reset();
}

void pauseNPCMotion(server& zone, character& npc, combatOutbox& outbox) {
  if (!npc.motion) return;
  npc.motion->route.clear();
  if (!npc.motion->moving) return;
  npc.motion->moving = false;
  if (npc.movement) {
    npc.movement->velocity = {};
    npc.movement->speed = 0;
  }
  const movementTables tables = movementTablesOf(zone);
  action(tables, npc, fullStopAction);
  action(tables, npc, walkAction);
  queueCombat(zone, outbox, npc, npc, {npcRoutePacket(npc, npc.position), npcMovementPacket(npc, walkAction)});
}

// Arrival means within 1 m horizontally of the last waypoint, or of `destination` when the route
// was empty from the start.
std::pair<bool, bool> advanceNPCMotion(const server& zone, character& npc, double dt, vec3 destination) {
  const movementTables t = movementTablesOf(zone);
  playerMovement& m = movementOf(npc);
  prepare(t, m, npc, m.updatedAt);
  const int n = std::max(1, int(std::ceil(60 * dt)));
  const float step = float(dt / n);
  const auto [carried, mass] = movementMass(t, npc);
  const bool physical = physicalPlayfield(npc);
  std::vector<vec3> none;
  std::vector<vec3>& route = npc.motion ? npc.motion->route : none;
  for (int i = 0; i < n; ++i) {
    const float speed = m.components[0] == modeSwim ? swimmingMovementSpeed(t, npc)
                        : npc.running               ? runningMovementSpeed(t, npc, false)
                                                    : walkSpeed;
    const float cap = std::min(10000.0f, 2 * speed * (mass + 0.001f * float(carried)));
    while (!route.empty() && horizontalSquared(route.front(), npc.position) < 1) {
      route.erase(route.begin());
      if (route.empty()) return {true, false};
    }
    const vec3 target = route.empty() ? destination : route.front();
    if (horizontalSquared(target, npc.position) < 1) return {true, false};
    const vec3 d{target[0] - npc.position[0], target[1] - npc.position[1], target[2] - npc.position[2]};
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Braking starts where 4 * length falls below the speed: at speed 6 that is 1.5 m before the
    // target. Targets nearer than 1 m have returned above, so the division below never meets a
    // zero length.
    const float pace = std::min(speed, 4 * length);
    vec3 force{};
    for (int k = 0; k < 3; ++k) force[k] = (d[k] / length * pace - m.velocity[k]) * 4 * mass;
    integrateForce(m, step, mass, speed, cap, force);
    // Tilts the velocity into the surface plane: with normal (-0.6, 0.8, 0) and a velocity of 4
    // along x, the vertical part becomes 3. The bound keeps near-vertical surfaces out of the
    // division.
    if (physical && m.normal[1] > 0.001f) {
      m.velocity[1] = -(m.velocity[0] * m.normal[0] + m.velocity[2] * m.normal[2]) / m.normal[1];
    }
    const vec3 candidate{npc.position[0] + m.velocity[0] * step, npc.position[1] + m.velocity[1] * step,
                         npc.position[2] + m.velocity[2] * step};
    m.previousPosition = npc.position;
    if (physical) {
      walkSurface(t, npc, step, candidate);
      if (horizontalSquared(npc.position, candidate) >= 0.0025) return {false, true};
    } else {
      npc.position = candidate;
    }
    if (m.velocity[0] != 0 || m.velocity[2] != 0) npc.rotation = facing(m.velocity[0], m.velocity[2]);
  }
  return {false, false};
}

bool pursuitArrived(const server& zone, const character& npc, vec3 target) {
  if (npc.movement && npc.movement->falling) return false;
  if (!(distanceSquared3(npc.position, target) < 4)) return false;
  if (!physicalPlayfield(npc)) return true;
  character copy = npc;
  return probeNPCWalk(movementTablesOf(zone), copy, target) && distanceSquared3(copy.position, target) < 0.01;
}

bool advanceNPCPursuit(server& zone, character& npc, wallTime now, combatOutbox& outbox, double dt) {
  if (!npc.combatProfile || !npc.motion || (npc.fighting == 0 && !npc.motion->returning)) return false;
  // Placed before anything that can move the NPC, so each return below refiles it at its final
  // position.
  refileOnExit refile{zone, npc};
  npcMotion& motion = *npc.motion;
  const movementTables t = movementTablesOf(zone);
  const bool physical = zone.geometry && zone.geometry->physical(npc.playfield);
  vec3 target = motion.home;

  if (npc.fighting != 0) {
    std::shared_ptr<character> opponent = characterOf(zone, npc.fighting);
    if (!combatParticipantAvailable(zone, opponent.get(), now) || opponent->playfield != npc.playfield) {
      selectNPCTarget(zone, npc, now, outbox);
      opponent = npc.fighting != 0 ? characterOf(zone, npc.fighting) : nullptr;
    }
    if (npc.fighting != 0 && opponent) {
      target = currentPosition(zone, *opponent, now);
      if (!motion.moving && pursuitArrived(zone, npc, target)) {
        cancelNPCRoute(zone, npc);
        pauseNPCMotion(zone, npc, outbox);
        return true;
      }
    }
  }
  const bool fighting = npc.fighting != 0;

  bool changed = !(motion.moving && motion.destination == target);
  bool delivered = false;
  vec3 report{};
  if (physical) {
    // A pending job is polled at each step, even while an old route remains; a new one is asked
    // for here only when the route is empty and the retry time has passed. Until the route arrives
    // the NPC stands still.
    if (motion.navigation || (motion.route.empty() && !(now < motion.routeRetry))) {
      if (!requestNPCRoute(zone, npc, now, target)) {
        pauseNPCMotion(zone, npc, outbox);
        return true;
      }
      changed = true;
      delivered = true;
      report = npc.position;
    }
    // Reached when the planner found nothing or the retry time is still ahead. Walking to its own
    // position adds no horizontal movement but lets a falling NPC go on falling.
    if (motion.route.empty()) {
      walkSurface(t, npc, dt, npc.position);
      cancelNPCRoute(zone, npc);
      pauseNPCMotion(zone, npc, outbox);
      motion.destination = target;
      return true;
    }
  }
  if (!npc.running && action(t, npc, runAction)) changed = true;
  // The start is announced from the standing position. Off physical playfields walking begins on
  // the next step; on them it begins now, with `changed` cleared so that the route is sent again
  // only if a waypoint is dropped.
  if (!motion.moving) {
    motion.destination = target;
    motion.moving = true;
    queueCombat(zone, outbox, npc, npc, {npcRoutePacket(npc, npc.position)});
    if (!physical) return true;
    changed = false;
  }

  const std::size_t routeLength = motion.route.size();
  const vec3 before = npc.position;
  const auto [arrived, blocked] = advanceNPCMotion(zone, npc, dt, target);
  if (blocked) {
    cancelNPCRoute(zone, npc);
    pauseNPCMotion(zone, npc, outbox);
    motion.routeRetry = now + std::chrono::seconds(1);
    return true;
  }
  const bool sendRoute = changed || motion.route.size() != routeLength;
  const bool falling = npc.movement && npc.movement->falling;
  // `advanceNPCMotion` returns on arrival before its surface walk, so the fall is carried on here.
  if (arrived && falling) walkSurface(t, npc, dt, npc.position);
  if (!physical && !followTerrain(zone, npc, before)) {
    cancelNPCRoute(zone, npc);
    pauseNPCMotion(zone, npc, outbox);
    return true;
  }
  // A fighter must pass the stricter reach test, since the 1 m tolerance of `arrived` ignores
  // height. A returning NPC ends its return on `arrived` alone, unless it is falling.
  if (fighting) {
    if (pursuitArrived(zone, npc, target)) {
      cancelNPCRoute(zone, npc);
      pauseNPCMotion(zone, npc, outbox);
      return true;
    }
  } else if (arrived && !(npc.movement && npc.movement->falling)) {
    cancelNPCRoute(zone, npc);
    pauseNPCMotion(zone, npc, outbox);
    motion.returning = false;
    motion.nextMove = now + roamingPause(zone);
    return true;
  }
  motion.destination = target;
  motion.moving = true;
  // Asks for a new route while still walking the old one when the target is 1 m or more from the
  // route's end. It comes after the walk because a job is accepted only if the NPC still stands
  // where the job was made.
  if (physical && (motion.route.empty() || distanceSquared3(motion.route.back(), target) >= 1)) {
    requestNPCRoute(zone, npc, now, target);
  }
  if (sendRoute) queueCombat(zone, outbox, npc, npc, {npcRoutePacket(npc, delivered ? report : vec3{})});
  return true;
}

}  // namespace qv
