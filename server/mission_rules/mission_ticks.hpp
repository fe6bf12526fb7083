#pragma once
// The mission rules' part of the zone's 250 ms step. Zone task only.
#include "task/clock.hpp"
#include "world/state.hpp"

namespace qv {

void advanceMissions(server& zone, wallTime now);

}  // namespace qv
