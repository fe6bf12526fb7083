#include "world/simulation.hpp"

#include "task/service_tasks.hpp"

namespace qv {

std::unique_ptr<server> newServer() { return std::make_unique<server>(); }

error startSimulation(server& srv) {
  // Saving the loaded world, the partition, the world runtime and the
  // population wake-up join here with the world state; the registry is last.
  srv.tasks = newServiceTasks();
  return srv.tasks->startError();
}

void stopServices(server& srv) {
  if (!srv.tasks) return;
  srv.tasks->stopping().close();
  srv.tasks->done().wait();
}

}  // namespace qv
