/*
 * Carries the server value from loaded data to a running world and back to a stop.
 * loadInitialState fills its tables, startSimulation hands them to zones under a world runtime and
 * empties them, and stopServices and stopWorld each close a stop signal and wait for the matching
 * done. From startSimulation on, the world is reached through srv.world rather than through the
 * tables.
 */
#include "simulation/simulation.hpp"

#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/service_tasks.hpp"
#include "world/item_commit.hpp"
#include "world/npc_restore.hpp"
#include "npc_rules/pets.hpp"
#include "world/world_partition.hpp"
#include "simulation/zone_population.hpp"
#include "simulation/world_directory.hpp"
#include "world/zone_runtime.hpp"

#include <vector>

namespace qv {

std::unique_ptr<server> newServer() { return std::make_unique<server>(); }

error loadInitialState(server& srv, const userLoadSteps& steps) {
  // Populations come first because loadUsers reads their flags to decide whether missions may
  // expire.
  if (error err = preparePopulations(srv)) return err;
  if (error err = loadUsers(srv, steps)) return err;
  return loadPets(srv);
}

namespace {

// Once the zones own the state, the process-wide value keeps only its
// services and handles.
void dropWorldTables(server& srv) {
  srv.characters.clear();
  srv.clients.clear();
  srv.fighting.clear();
  srv.npcOwners.clear();
  srv.items.clear();
  srv.itemPlacements.clear();
  srv.worldItems.clear();
  srv.savedNPCs.reset();
  srv.activeNPCs.clear();
  srv.depletedResources.clear();
  srv.mobileNPCs.clear();
  srv.simulatedNPCs.clear();
  srv.nearness.reset();
  srv.npcInterest.reset();
  srv.npcPartInterest = {};
  srv.npcCells.clear();
  srv.npcLocations.clear();
  srv.npcRespawns.clear();
  srv.petExpiry.clear();
  srv.corpseExpiry.clear();
  srv.missionExpiry.clear();
}

}  // namespace

error startSimulation(server& srv, worldHooks hooks) {
  // A sleeping population is not in memory, so the checkpoint is skipped until it has been loaded.
  if (!srv.populations || srv.populationLoaded) {
    const auto write = [](server& s, itemStore& store) { return writeItemStore(s, std::move(store)); };
    if (error err = checkpointWorld(srv, srv.clock->wallNow(), write)) return err;
  }
  auto zones = partitionWorld(srv);
  if (!zones) return zones.error();
  auto runtime = newWorldRuntime(srv, std::move(*zones), std::move(hooks));
  if (!runtime) return runtime.error();
  // Must follow newWorldRuntime, which still reads npcOwners and missionExpiry from these tables.
  // If it fails, they stay filled.
  dropWorldTables(srv);
  // Set before the wake-up below, because both resumePopulationWork and stopWorld reach the
  // runtime through this field.
  srv.world = *runtime;
  if (error err = resumePopulationWork(srv)) {
    return join({err, stopWorld(srv)});
  }
  srv.tasks = newServiceTasks();
  return srv.tasks->startError();
}

error resumePopulationWork(server& srv) {
  if (!srv.populations) return {};
  auto stored = playfieldsWithNPCWork(*srv.db);
  if (!stored) return stored.error();
  const std::vector<std::uint32_t>& playfields = *stored;
  if (playfields.empty()) return {};
  // A world or zone that has already ended is reported as a closed connection instead of being
  // sent a request.
  if (srv.world->done.closed()) return closedConnection();
  auto view = snapshot(*srv.world);
  if (!view) return view.error();
  for (const std::uint32_t playfield : playfields) {
    const auto zone = view->zones.find(playfield);
    // The partition makes a zone for every stored playfield; skip any other.
    if (zone == view->zones.end()) continue;
    if (zone->second->done.closed()) return closedConnection();
    if (error err = sendZoneRequest(*zone->second, std::make_shared<zoneActivatePopulation>(), false)) return err;
  }
  return {};
}

void stopServices(server& srv) {
  if (!srv.tasks) return;
  srv.tasks->stopping().close();
  srv.tasks->done().wait();
}

error stopWorld(server& srv) {
  if (!srv.world) return {};
  srv.world->stopping.close();
  srv.world->done.wait();
  // The directory writes stopError before it closes done, so it may be read only after the wait.
  return srv.world->stopError;
}

}  // namespace qv
