#pragma once
// The combat rules' part of the zone's 250 ms step that comes after the fight
// itself (`advanceCombat`, combat/fights.*; the running nano effects before it
// are `advanceNanos`, combat/nano_effects.*): regeneration. Zone task only.
#include "stats/stats.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <utility>

namespace qv {

// (health interval, nano interval) in whole seconds, each at least 1: from
// Stamina and Psychic, twice as long while fighting.
std::pair<std::uint32_t, std::uint32_t> regenerationIntervals(const statContent& t, const character& c);

// The regeneration step: the NPCs', then every ready player's every 2 s of
// its client's own clock (health, nano, resurrection shock).
void advanceRegeneration(server& zone, wallTime now, actionSlice part = {});

}  // namespace qv
