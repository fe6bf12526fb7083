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

// Bonus sources the maxima will read once items and nano effects give
// bonuses. Until then each answers 0, so callers are already written against
// the final form.
// The item and nano bonus to maximum health (stat 1).
std::int32_t directHealthBonus(const gameContent& content, const character& c);
// What the character's running nanos add to a stat.
std::int32_t nanoBonus(const gameContent& content, const character& c, std::uint32_t stat);
// The character's total equipment bonus to a stat, over-equipping included.
std::int32_t equipmentBonus(const gameContent& content, const character& c, std::uint32_t stat);

}  // namespace qv
