#pragma once
// The process-wide server value's life: made by runServer and started once
// the world database is open. The composition root (app/) owns the order of
// the stop.
#include "world/state.hpp"
#include "task/error.hpp"

#include <memory>

namespace qv {

// Builds the process-wide server value (the world is empty until the world
// builder lands).
std::unique_ptr<server> newServer();

// Starts the simulation; its last step makes the service registry (`tasks`).
error startSimulation(server& srv);

// Stops the service registry and waits until everything it admitted has
// left: nothing outside reaches the world afterwards.
void stopServices(server& srv);

}  // namespace qv
