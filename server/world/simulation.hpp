#pragma once
// The process-wide server value's life: made by runServer and started once
// the world database is open. The composition root (app/) owns the order of
// the stop.
#include "world/player_load.hpp"
#include "world/state.hpp"
#include "task/error.hpp"

#include <memory>

namespace qv {

// A bare server value: no services, no world (tests and tools). The process
// builds its own with the world and the database (app/world_build.hpp).
std::unique_ptr<server> newServer();

// `loadInitialState`: reads the stored world into the process-wide value:
// the population bookkeeping (with the game clock), the users with their
// items, the pets. The first error is returned and the rest is not run.
error loadInitialState(server& srv, const userLoadSteps& steps);

// Starts the simulation; its last step makes the service registry (`tasks`).
error startSimulation(server& srv);

// Stops the service registry and waits until everything it admitted has
// left: nothing outside reaches the world afterwards.
void stopServices(server& srv);

}  // namespace qv
