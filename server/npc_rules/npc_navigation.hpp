#pragma once
// Walking NPCs over the collision world and planning their routes: the two
// walk primitives (`walkSurface`, `probeNPCWalk`) and the route search
// (`planNPCRoute`) that a navigation worker runs on its job's private copy
// of the NPC. Nothing here touches a zone: the search runs beside it.
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "task/signal.hpp"

#include <cstddef>
#include <utility>
#include <cstdint>
#include <vector>

namespace qv {

// Moves the character over the ground towards `target` for `dt` seconds in
// 60 Hz sub-steps, resolving each against its collision world.
void walkSurface(const movementTables& t, character& c, double dt, vec3 target);

// Whether a straight walk of `copy` reaches `target` (within 5 cm
// horizontally, the target in sight first); `copy` is left where the walk
// ended.
bool probeNPCWalk(const movementTables& t, character& copy, vec3 target);

// One node of the route search.
struct navigationNode {
  vec3 position{};          // where the walker stands at this node
  playerMovement movement;  // the walker's state as the probe that reached it left it
  box<playerRoomState> room;
  std::ptrdiff_t parent = -1;  // index of the node it was reached from; -1 for the start
  std::int64_t x = 0, z = 0;   // grid coordinates relative to the start (0.5 m steps)
  double cost = 0;             // walked distance from the start
  double priority = 0;         // cost + straight distance to the goal
};

// The open list: a binary min-heap of node indices on their priority.
class navigationQueue {
 public:
  explicit navigationQueue(const std::vector<navigationNode>& nodes) : nodes_(&nodes) {}
  std::size_t Len() const { return heap_.size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap(heap_[i], heap_[j]); }
  void Push(std::size_t node);
  std::size_t Pop();

 private:
  void up(std::size_t i);
  void down(std::size_t i, std::size_t n);
  const std::vector<navigationNode>* nodes_;
  std::vector<std::size_t> heap_;
};

// Searches more than this many nodes of one route: no route.
inline constexpr int navigationPopLimit = 4096;

// A walkable route for the job's actor to `goal`: waypoints ending at the
// goal, or empty when there is none or `cancel` or `stop` closed meanwhile.
std::vector<vec3> planNPCRoute(const movementTables& t, const navigationJob& job, const qv::signal& cancel,
                               const qv::signal& stop, vec3 goal);

}  // namespace qv
