#pragma once
// Improvement-point training: the client's whole snapshot of its 75 trained
// values, accepted only as a whole, saved before the zone takes it, and
// always answered with the server's own values. Zone task only.
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// The highest value the character may train `stat` to: an ability by its
// breed and level, a skill by its profession's limit row, its title level
// and the abilities its weights name.
std::uint32_t trainingMaximum(const server& zone, const character& c, std::uint32_t stat);

}  // namespace qv
