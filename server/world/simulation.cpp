#include "world/simulation.hpp"

#include "task/service_tasks.hpp"
#include "world/stand_ins.hpp"
#include "world/zone_population.hpp"

namespace qv {

std::unique_ptr<server> newServer() { return std::make_unique<server>(); }

error loadInitialState(server& srv, const userLoadSteps& steps) {
  if (error err = preparePopulations(srv)) return err;
  if (error err = loadUsers(srv, steps)) return err;
  return loadPets(srv);
}

error startSimulation(server& srv) {
  // Saving the loaded world, the partition, the world runtime and the
  // population wake-up join here with the world state; the registry is last.
  srv.tasks = newServiceTasks();
  return {};
}

void stopServices(server& srv) {
  if (!srv.tasks) return;
  srv.tasks->stopping().close();
  srv.tasks->done().wait();
}

}  // namespace qv
