#pragma once
// Sneaking: the feature bits that tell clients a character sneaks.
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// Features value with nothing special: 6.
inline constexpr std::uint32_t plainFeatures = 6;

// The feature bits of character messages at `time`. Sneaking and the implant
// window do not exist yet, so every character has the plain value.
std::uint32_t features(const character& c, wallTime time);

}  // namespace qv
