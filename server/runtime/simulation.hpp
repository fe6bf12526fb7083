#pragma once
// The process-wide server value's life: made by runServer, started once the
// world database is open, and stopped in the documented order.
#include "runtime/state.hpp"
#include "task/error.hpp"

#include <memory>

namespace qv {

// Builds the process-wide server value (the world is empty until the world
// builder lands).
std::unique_ptr<server> newServer();

// Starts the simulation; its last step makes the service registry (`tasks`).
error startSimulation(server& srv);

// Stops the network side (the registry's stop, waiting until everything has
// left), then the simulation, the writers and database, and the scene
// geometry, in that order; returns their joined errors.
error shutdown(server& srv);

}  // namespace qv
