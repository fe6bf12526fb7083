#pragma once
// Running nano effects broken by damage and by control programs: each effect
// whose program allows the cause may end, by its chance, drawn from the
// zone's combat roll source. Zone task only; works on a working copy.
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// The chance stats of the three causes of breaking.
inline constexpr std::uint32_t breakByNanoDamage = 385;
inline constexpr std::uint32_t breakByControl = 386;
inline constexpr std::uint32_t breakByWeapon = 422;

// Removes from the character's effects those that the cause breaks; a dead
// character or one without effects is left alone. The character gets a new
// list; the one it held before is not changed.
void breakNanos(const server& zone, character& c, std::uint32_t causeStat);

}  // namespace qv
