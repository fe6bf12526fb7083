#pragma once
// Sneaking: a walking or running player of the later layout may sneak
// (movement mode 6); fighting and casting end it. The feature bits of
// character messages tell clients a character sneaks. Zone task only.
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// Features value with nothing special: 6.
inline constexpr std::uint32_t plainFeatures = 6;

// The feature bits of character messages at `time`: 6, plus 16 while the
// implant window is open or the nano 157490 runs, plus 128 while sneaking.
std::uint32_t features(const character& c, wallTime time);

// Ends the character's sneak, if it sneaks: back to walking (or running) and
// the movement action 160 queued for every client that knows it.
void leaveSneak(server& zone, character& c, wallTime now, combatOutbox& outbox);

}  // namespace qv
