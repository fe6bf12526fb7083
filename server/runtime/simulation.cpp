#include "runtime/simulation.hpp"

#include "database/database.hpp"
#include "runtime/service_tasks.hpp"

namespace qv {

std::unique_ptr<server> newServer() { return std::make_unique<server>(); }

error startSimulation(server& srv) {
  // Saving the loaded world, the partition, the world runtime and the
  // population wake-up join here with the world state; the registry is last.
  srv.tasks = newServiceTasks();
  return {};
}

error shutdown(server& srv) {
  // 1. Nothing outside reaches the world once the registry is done.
  if (srv.tasks) {
    srv.tasks->stopping().close();
    srv.tasks->done().wait();
  }
  // 2-4. The world runtime, the database with its writers and the scene
  // geometry stop here once they exist; each step runs whatever the others
  // reported.
  error runtimeError, databaseError, geometryError;
  if (srv.worldDB) databaseError = closeDatabase(*srv.worldDB);
  return join({runtimeError, databaseError, geometryError});
}

}  // namespace qv
