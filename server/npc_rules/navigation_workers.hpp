#pragma once
// The zone's navigation workers: one thread per playfield the zone asks
// routes for, each taking route jobs from a queue of 32 and planning them on
// the job's private copy of the NPC. The zone never waits for a worker: it
// offers a job when there is room and picks the finished route up on a later
// step; its stop stops and joins every worker.
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "task/mailbox.hpp"
#include "task/signal.hpp"
#include "world/state.hpp"

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace qv {

inline constexpr std::size_t navigationQueueLength = 32;

struct zoneNavigator {
  explicit zoneNavigator(const worldServices& services);
  mailbox<std::shared_ptr<navigationJob>> jobs{navigationQueueLength};
  qv::signal stop;  // closed to end the worker
  qv::signal done;  // closed by the worker when it has ended
  // What the worker reads: the game content and stat tables, both read-only
  // for the life of the zone's services.
  const gameContent* content;
  std::shared_ptr<const statContent> stats;

  // The worker's loop: plans each job until `stop` closes.
  void run();
};

// The running workers of one zone, joined by `stopNavigation` (and, should a
// zone state go without it, by the destructor after stopping them).
struct navigationWorkerGroup {
  navigationWorkerGroup() = default;
  navigationWorkerGroup(const navigationWorkerGroup&) = delete;
  navigationWorkerGroup& operator=(const navigationWorkerGroup&) = delete;
  ~navigationWorkerGroup();
  void stopAll();
  void wait();
  // Stops the one worker and waits until it has ended.
  void stop(const zoneNavigator& worker);
  std::vector<std::pair<std::shared_ptr<zoneNavigator>, std::jthread>> workers;
};

// The private view of the scene geometry that a job's actor walks in.
std::shared_ptr<sceneGeometry> navigationGeometry(const std::shared_ptr<sceneGeometry>& geometry,
                                                  std::uint32_t playfield);

// Asks for a route of the NPC to `destination`. True when a finished route
// was taken into the NPC's motion by this call (an empty one sets
// `routeRetry` to now + 1 s); false while a job is in flight, was just
// queued, found no room, or navigation has stopped.
bool requestNPCRoute(server& zone, character& npc, wallTime now, vec3 destination);

// Stops every worker of the zone (once) and waits until all have ended; no
// worker starts again until the population wakes anew.
void stopNavigation(server& zone);
// Stops the worker of one playfield and waits until it has ended, so that
// nothing still plans in that playfield's scene (a mission world about to be
// removed); a later request starts a new one.
void stopNavigation(server& zone, std::uint32_t playfield);

}  // namespace qv
