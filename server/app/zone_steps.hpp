#pragma once
// The steps of every zone task that the subsystems above the world provide.
#include "world/zone_runtime.hpp"

namespace qv {

// The session's steps: the join and leave of a world connection, the
// dispatch of its game messages, the preparation of its vicinity lines and
// the refresh of who sees whom and the 60 Hz player movement.
void addSessionSteps(zoneSteps& steps);

// The combat step and the regeneration that follows it in the 250 ms step.
void addCombatSteps(zoneSteps& steps);

}  // namespace qv
