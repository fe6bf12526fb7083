#pragma once
// A newly stored player entering the live world: the zone of its playfield
// (or, before the simulation starts, the one loaded world) takes it into its
// tables as if it had been read at start.
#include "world/state.hpp"

#include <memory>

namespace qv {

// Puts the stored character into the server's character table with its
// items and their places, marks its presence changed, tells chat of it,
// raises the server's id counters and records the stored state as saved,
// with the next position save 20 s ahead. Runs on the task that owns `s`.
void publishBrowserPlayer(server& s, const std::shared_ptr<character>& player);

}  // namespace qv
