#pragma once
// The stat model read from a live character: breed defaults for an empty set
// of stats, an NPC's combat profile skills and health.
#include "stats/stats.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

characterStats baseStats(const statContent& t, const character& c);
std::uint32_t maximumHealth(const statContent& t, const character& c);
std::uint32_t maximumNano(const statContent& t, const character& c);

}  // namespace qv
