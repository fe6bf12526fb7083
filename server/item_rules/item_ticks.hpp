#pragma once
// The item rules' parts of the zone's 250 ms step: worn equipment, then the
// running item effects. Zone task only.
#include "task/clock.hpp"
#include "world/state.hpp"

namespace qv {

// Completes every pending equipment move of `part`'s clients that is due
// (timed_equipment.hpp).
void advanceEquipment(server& zone, wallTime now, actionSlice part = {});
void advanceItemEffects(server& zone, wallTime now, actionSlice part = {});

}  // namespace qv
