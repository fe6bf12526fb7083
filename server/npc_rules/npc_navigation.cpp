/*
 * Plans a walkable route from an NPC's position to a goal by trial walks of a scratch character.
 * `planNPCRoute` first tries a straight walk, then searches a half-metre grid with
 * `navigationQueue` as its open list, and last cuts the found path down to fewer waypoints. The
 * trials move the character they get, so the planner puts a saved state back before walking from
 * another point. An empty route means cancelled, no ground under the goal, or no path found.
 */
#include "npc_rules/npc_navigation.hpp"

#include "combat/fights.hpp"
#include "geometry/mission_scene.hpp"
#include "geometry/scene_geometry.hpp"
#include "movement/surface.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace qv {

namespace {

// The last points of a route must be reached this closely (squared, 3-D).
constexpr double reachedSquared = 0.01;
// A probe counts when it ends this close to its target (squared, horizontal).
constexpr double probeSquared = 0.0025;

double routeDistanceSquared(const vec3& a, const vec3& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i) {
    const double k = double(a[i]) - double(b[i]);
    d += k * k;
  }
  return d;
}

double routeHorizontalSquared(const vec3& a, const vec3& b) {
  const double dx = double(a[0]) - double(b[0]), dz = double(a[2]) - double(b[2]);
  return dx * dx + dz * dz;
}

bool visibleFrom(const character& c, vec3 target, float lift) {
  if (!c.geometry) return true;
  vec3 from = c.position;
  from[1] += lift;
  target[1] += lift;
  return lineOfSight(*c.geometry, c.playfield, from, target);
}

// Half-metre height layers: the nearest integer to twice the height.
std::int64_t layerOf(float y) { return std::lround(2.0 * double(y)); }

// The walker's state at a node, put back on the scratch character.
void restore(character& walker, const navigationNode& node) {
  walker.position = node.position;
  movementOf(walker) = node.movement;
  walker.roomState = node.room;
}

navigationNode stateOf(character& walker) {
  navigationNode n;
  n.position = walker.position;
  n.movement = movementOf(walker);
  n.room = walker.roomState;
  return n;
}

bool stopped(const qv::signal& cancel, const qv::signal& stop) { return cancel.closed() || stop.closed(); }

// Whether the goal has ground under it: a room of the playfield's dungeon,
// or else the playfield's terrain.
bool standsOnSomething(const character& actor, const vec3& goal) {
  if (!actor.geometry) return false;
  // A playfield with a dungeon is judged by its rooms alone, without falling back to the terrain.
  if (const auto scene = actor.geometry->dungeon(actor.playfield)) return scene->roomAt(goal) != nullptr;
  if (!actor.geometry->terrain) return false;
  const auto ground = actor.geometry->terrain->find(actor.playfield);
  return ground != actor.geometry->terrain->end() && ground->second.elevation(goal[0], goal[2]).has_value();
}

}  // namespace

// Covers the whole way to `target` whatever `dt` is; `dt` sets the number of sub-steps and how
// long a fall acts. Each sub-step adds the same share of the original offset, so a character
// pushed aside is not steered back and ends off the target, which is how the probe notices an
// obstacle.
void walkSurface(const movementTables& t, character& c, double dt, vec3 target) {
  playerMovement& m = movementOf(c);
  const int n = std::max(1, int(std::ceil(60 * dt)));
  const double step = dt / n;
  const vec3 start = c.position;
  for (int i = 0; i < n; ++i) {
    const vec3 origin = c.position;
    const float dx = (target[0] - start[0]) / float(n);
    const float dz = (target[2] - start[2]) / float(n);
    float dy = 0;
    if (m.normal[1] > 0.001f) dy = -(m.normal[0] * dx + m.normal[2] * dz) / m.normal[1];
    c.position = {c.position[0] + dx, c.position[1] + dy, c.position[2] + dz};
    if (m.falling) {
      m.verticalVelocity = float(std::max(-50.0, double(m.verticalVelocity) - 20 * step));
      c.position[1] += float(double(m.verticalVelocity) * step);
    }
    alignSurface(t, c, false, origin);
  }
}

// A clear line at either height is enough to try the walk, and `copy` is left where the walk
// ended, also on failure. Only the horizontal distance is judged, so callers that care about
// height compare in 3-D themselves.
bool probeNPCWalk(const movementTables& t, character& copy, vec3 target) {
  if (!visibleFrom(copy, target, 0.11f) && !visibleFrom(copy, target, 1.2f)) return false;
  const double distance = std::sqrt(routeHorizontalSquared(copy.position, target));
  const double speed = runningMovementSpeed(t, copy, false);
  walkSurface(t, copy, distance / speed, target);
  // Gives a walker that stepped off an edge up to 2 s more to land.
  for (int extra = 0; extra < 8 && movementOf(copy).falling; ++extra) walkSurface(t, copy, 0.25, copy.position);
  return routeHorizontalSquared(copy.position, target) < probeSquared;
}

// Compares through indices into the node vector, so the heap stays valid when that vector grows; a
// node must be in the vector before its index is pushed.
bool navigationQueue::Less(std::size_t i, std::size_t j) const {
  return (*nodes_)[heap_[i]].priority < (*nodes_)[heap_[j]].priority;
}

void navigationQueue::up(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(parent, i);
    i = parent;
  }
}

void navigationQueue::down(std::size_t i, std::size_t n) {
  for (;;) {
    const std::size_t left = 2 * i + 1;
    if (left >= n) break;
    std::size_t child = left;
    if (left + 1 < n && Less(left + 1, left)) child = left + 1;
    if (!Less(child, i)) break;
    Swap(i, child);
    i = child;
  }
}

void navigationQueue::Push(std::size_t node) {
  heap_.push_back(node);
  up(heap_.size() - 1);
}

std::size_t navigationQueue::Pop() {
  // The heap must not be empty, or `size() - 1` wraps. The root goes to the last slot, outside the
  // range `down` repairs, and is then removed.
  const std::size_t last = heap_.size() - 1;
  Swap(0, last);
  down(0, last);
  const std::size_t node = heap_.back();
  heap_.pop_back();
  return node;
}

std::vector<vec3> planNPCRoute(const movementTables& t, const navigationJob& job, const qv::signal& cancel,
                               const qv::signal& stop, vec3 goal) {
  if (stopped(cancel, stop) || !job.actor) return {};
  const character& actor = *job.actor;
  if (!standsOnSomething(actor, goal)) return {};

  character walker = actor;
  movementOf(walker);
  if (probeNPCWalk(t, walker, goal) && routeDistanceSquared(walker.position, goal) < reachedSquared) return {goal};

  walker = actor;
  std::vector<navigationNode> nodes;
  nodes.push_back(stateOf(walker));
  const vec3 start = actor.position;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, double> best;
  // The height layer keeps floors above each other apart: heights 3.2 and 3.3 fall in layers 6 and
  // 7.
  best[{0, layerOf(start[1]), 0}] = 0;
  navigationQueue open(nodes);
  open.Push(0);

  constexpr std::array<std::array<int, 2>, 8> neighbours{
      {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1}}};
  std::ptrdiff_t found = -1;
  for (int pops = 0; open.Len() > 0 && pops < navigationPopLimit; ++pops) {
    if (stopped(cancel, stop)) return {};
    const std::size_t current = open.Pop();
    // A copy, because the `push_back` below may move the vector's elements.
    const navigationNode node = nodes[current];
    if (routeDistanceSquared(node.position, goal) < 1) {
      restore(walker, node);
      if (probeNPCWalk(t, walker, goal) && routeDistanceSquared(walker.position, goal) < reachedSquared) {
        found = std::ptrdiff_t(current);
        break;
      }
    }
    for (const auto& [dx, dz] : neighbours) {
      const std::int64_t gx = node.x + dx, gz = node.z + dz;
      // Aims are measured from the start, not from the node, so small landing errors do not add
      // up: gx 3 is 1.5 m from the start along x.
      const vec3 aim{float(start[0] + 0.5 * double(gx)), node.position[1], float(start[2] + 0.5 * double(gz))};
      restore(walker, node);
      if (!probeNPCWalk(t, walker, aim)) continue;
      const auto key = std::tuple{gx, layerOf(walker.position[1]), gz};
      const double cost = node.cost + std::sqrt(routeDistanceSquared(node.position, walker.position));
      auto known = best.find(key);
      // A cell is queued again when reached more cheaply; its older entry stays in the heap and
      // still counts towards the pop limit when popped.
      if (known != best.end() && !(cost < known->second)) continue;
      best[key] = cost;
      navigationNode next = stateOf(walker);
      next.parent = std::ptrdiff_t(current);
      next.x = gx;
      next.z = gz;
      next.cost = cost;
      next.priority = cost + std::sqrt(routeDistanceSquared(walker.position, goal));
      nodes.push_back(std::move(next));
      open.Push(nodes.size() - 1);
    }
  }
  if (found < 0) return {};

  std::vector<vec3> points{goal};
  // Index 0 is the start, where the actor already stands, so it is left out.
  for (std::ptrdiff_t i = found; i > 0; i = nodes[std::size_t(i)].parent)
    points.push_back(nodes[std::size_t(i)].position);
  std::reverse(points.begin(), points.end());

  // String pulling: from where the walker stands, the farthest point it can
  // walk to straight is the next waypoint.
  std::vector<vec3> route;
  walker = actor;
  navigationNode at = stateOf(walker);
  std::size_t first = 0;
  while (first < points.size()) {
    bool advanced = false;
    // Tries from the goal backwards. With four points, if the second is the farthest reachable,
    // `first` becomes 2 and the next round starts from there.
    for (std::size_t i = points.size(); i-- > first;) {
      if (stopped(cancel, stop)) return {};
      restore(walker, at);
      if (probeNPCWalk(t, walker, points[i]) && routeDistanceSquared(walker.position, points[i]) < reachedSquared) {
        route.push_back(points[i]);
        at = stateOf(walker);
        first = i + 1;
        advanced = true;
        break;
      }
    }
    // When not even the next point can be reached, the whole route is dropped, not cut short.
    if (!advanced) return {};
  }
  return route;
}

}  // namespace qv
