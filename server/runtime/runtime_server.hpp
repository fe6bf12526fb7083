#pragma once
// The process-wide server value as far as start-up and the network services
// need it today. `runtimeServer` stands in for `server` and `runtimeServices`
// for its `worldServices`: the fields carry the names they will have there, so
// the world-state work folds them in without renaming anything.
#include "runtime/login_admissions.hpp"
#include "runtime/service_tasks.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct playerLimit;
struct worldDatabase;

// Becomes `worldServices`.
struct runtimeServices {
  std::int64_t loginPort = 0;
  std::int64_t worldPort = 0;
  std::int64_t httpPort = 0;
  std::string baseURL = "/";
  // Absent means no limit.
  std::shared_ptr<qv::playerLimit> playerLimit;
  // Selections on the login port, each admitting one world join.
  std::shared_ptr<qv::loginAdmissions> loginAdmissions = std::make_shared<qv::loginAdmissions>();
};

// Becomes `server`.
struct runtimeServer {
  runtimeServices services;
  // The service registry, made by startSimulation.
  std::shared_ptr<serviceTasks> tasks;
  // The world database with the services started with it (writer, password
  // hasher, profile writer); runServer opens it before the simulation starts.
  std::shared_ptr<worldDatabase> database;
};

// Builds the server value (the world is empty until the world builder lands).
runtimeServer newServer();

// Starts the simulation; its last step makes the service registry.
error startSimulation(runtimeServer& srv);

// Stops the network side (the registry's stop, waiting until everything has
// left), then the simulation, the writers and database, and the scene
// geometry, in that order; returns their joined errors.
error shutdown(runtimeServer& srv);

}  // namespace qv
