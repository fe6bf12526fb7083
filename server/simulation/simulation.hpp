#pragma once
// The process-wide server value's life: made by runServer and started once
// the world database is open. The composition root (app/) owns the order of
// the stop.
#include "simulation/player_load.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"
#include "task/error.hpp"

#include <memory>

namespace qv {

// A bare server value: no services, no world (tests and tools). The process
// builds its own with the world and the database (app/world_build.hpp).
std::unique_ptr<server> newServer();

// `loadInitialState`: reads the stored world into the process-wide value:
// the population bookkeeping (with the game clock), the users with their
// items (through `steps`), the pets. The first error is returned and the
// rest is not run.
error loadInitialState(server& srv, const userLoadSteps& steps);

// Turns the loaded world into the running simulation: the loaded world saved
// once when no population waits to be loaded, the split into zones, the world
// runtime started with `hooks` (stored as `world`), the whole-world tables
// dropped from `srv`, the zones with pending NPC work woken, and last the
// service registry (`tasks`). A failure after the runtime started stops it;
// its stop error follows the failure.
error startSimulation(server& srv, worldHooks hooks);

// Wakes the zones whose playfields hold pets or NPCs with running nano
// effects, one after another (nothing when the world has no population
// definitions). The first error is returned; later zones stay asleep.
error resumePopulationWork(server& srv);

// Stops the service registry and waits until everything it admitted has
// left: nothing outside reaches the world afterwards.
void stopServices(server& srv);

// Stops the world runtime (every zone after its final checkpoint) and waits
// for it; its stop error. None without a runtime.
error stopWorld(server& srv);

}  // namespace qv
