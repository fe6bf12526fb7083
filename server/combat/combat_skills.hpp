#pragma once
// The skills the fight reads: a character's skill value and how far a player
// is over-equipped for a weapon. Zone task only.
#include "gamedata/types.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// A character's skill as the fight reads it: an NPC's trained value, a
// player's effective value.
std::int32_t combatSkill(const server& zone, const character& c, std::uint32_t stat);
// How far the character is over-equipped for the weapon: 0 to 4 quarters off
// its damage.
std::uint32_t weaponOverequippingTier(const server& zone, const character& c, const Item& weapon);

}  // namespace qv
