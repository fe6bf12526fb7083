#pragma once
// What a character's running nano effects add to one stat.
#include "stats/active_nano.hpp"

#include <cstdint>
#include <span>

namespace qv {

struct gameContent;

// The sum, over every effect's program, of the amounts of its bonus
// functions (53012 and 53045 in sections of type 2, subtype 0) on `stat`;
// wrapping 32-bit addition. A program without a record adds nothing.
std::int32_t nanoBonus(const gameContent& content, std::span<const activeNano> effects, std::uint32_t stat);

}  // namespace qv
