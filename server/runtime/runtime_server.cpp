#include "runtime/runtime_server.hpp"

#include "database/database.hpp"

namespace qv {

runtimeServer newServer() { return runtimeServer{}; }

error startSimulation(runtimeServer& srv) {
  // Saving the loaded world, the partition, the world runtime and the
  // population wake-up join here with the world state; the registry is last.
  srv.tasks = newServiceTasks();
  return {};
}

error shutdown(runtimeServer& srv) {
  // 1. Nothing outside reaches the world once the registry is done.
  if (srv.tasks) {
    srv.tasks->stopping().close();
    srv.tasks->done().wait();
  }
  // 2-4. The world runtime, the database with its writers and the scene
  // geometry stop here once they exist; each step runs whatever the others
  // reported.
  error runtimeError, databaseError, geometryError;
  if (srv.database) databaseError = closeDatabase(*srv.database);
  return join({runtimeError, databaseError, geometryError});
}

}  // namespace qv
