#include "npc_rules/navigation_workers.hpp"

#include "movement/surface.hpp"
#include "npc_rules/npc_navigation.hpp"
#include "task/thread.hpp"

#include <chrono>

namespace qv {

namespace {

// Whether the job was made from the NPC as it is now (its destination aside).
bool fits(const navigationJob& job, const character& npc) {
  const character& a = *job.actor;
  if (a.playfield != npc.playfield || a.fighting != npc.fighting || a.followTarget != npc.followTarget) return false;
  for (int i = 0; i < 3; ++i) {
    if (!(a.position[i] == npc.position[i])) return false;
  }
  if (bool(a.body) != bool(npc.body)) return false;
  return !a.body || *a.body == *npc.body;
}

}  // namespace

zoneNavigator::zoneNavigator(const worldServices& services)
    : content(&gameTables(services)), stats(services.statTables) {}

void zoneNavigator::run() {
  const movementTables tables{*content, *stats};
  for (;;) {
    std::optional<std::shared_ptr<navigationJob>> job = jobs.receive();
    if (!job || stop.closed()) break;
    navigationJob& j = **job;
    j.route = planNPCRoute(tables, j, j.cancel, stop, j.destination);
    j.done.close();
  }
  done.close();
}

navigationWorkerGroup::~navigationWorkerGroup() {
  stopAll();
  wait();
}

void navigationWorkerGroup::stopAll() {
  for (auto& [worker, thread] : workers) {
    worker->stop.close();
    worker->jobs.close();
  }
}

void navigationWorkerGroup::wait() {
  for (auto& [worker, thread] : workers) joinUnlessSelf(thread);
  workers.clear();
}

void navigationWorkerGroup::stop(const zoneNavigator& worker) {
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    if (it->first.get() != &worker) continue;
    it->first->stop.close();
    it->first->jobs.close();
    joinUnlessSelf(it->second);
    workers.erase(it);
    return;
  }
}

std::shared_ptr<sceneGeometry> navigationGeometry(const std::shared_ptr<sceneGeometry>& geometry, std::uint32_t) {
  // The scene geometry is safe to read from any task (its caches load each
  // entry once, its mission registry is locked around look-ups), so the view
  // is the shared geometry itself. A mission world's scene is removed only
  // after its playfield's worker has ended (`stopNavigation` of the
  // playfield), so no job sees its scene go.
  return geometry;
}

bool requestNPCRoute(server& zone, character& npc, wallTime now, vec3 destination) {
  if (zone.navigationStopped || !npc.motion) return false;
  npcMotion& motion = *npc.motion;
  if (motion.navigation) {
    navigationJob& job = *motion.navigation;
    if (fits(job, npc)) {
      if (!job.done.closed()) return false;
      motion.route = std::move(job.route);
      motion.navigation.reset();
      motion.routeRetry = {};
      if (motion.route.empty()) motion.routeRetry = now + std::chrono::seconds(1);
      return true;
    }
    job.cancel.close();
    motion.navigation.reset();
  }

  std::shared_ptr<zoneNavigator>& worker = zone.navigation[npc.playfield];
  if (!worker) {
    worker = std::make_shared<zoneNavigator>(zone);
    if (!zone.navigationWorkers) zone.navigationWorkers = std::make_shared<navigationWorkerGroup>();
    // Named apart from the zone's thread, whose name it would inherit.
    auto run = [w = worker, playfield = npc.playfield] {
      nameThisThread("route " + std::to_string(playfield));
      w->run();
    };
    zone.navigationWorkers->workers.emplace_back(worker, std::jthread(std::move(run)));
  }

  auto job = std::make_shared<navigationJob>();
  auto actor = std::make_shared<character>(npc);
  if (actor->motion) actor->motion->navigation.reset();
  actor->geometry = navigationGeometry(npc.geometry, npc.playfield);
  job->actor = std::move(actor);
  job->destination = destination;
  std::shared_ptr<navigationJob> offered = job;
  if (worker->jobs.trySend(offered)) motion.navigation = std::move(job);
  return false;
}

void stopNavigation(server& zone) {
  if (!zone.navigationStopped) {
    zone.navigationStopped = true;
    if (zone.navigationWorkers) zone.navigationWorkers->stopAll();
    zone.navigation.clear();
  }
  if (zone.navigationWorkers) zone.navigationWorkers->wait();
}

void stopNavigation(server& zone, std::uint32_t playfield) {
  const auto found = zone.navigation.find(playfield);
  if (found == zone.navigation.end()) return;
  const std::shared_ptr<zoneNavigator> worker = found->second;
  zone.navigation.erase(found);
  if (!worker) return;
  worker->stop.close();
  worker->jobs.close();
  if (zone.navigationWorkers) zone.navigationWorkers->stop(*worker);
}

}  // namespace qv
