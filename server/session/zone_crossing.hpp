#pragma once
// Leaving a playfield: where a moving player is about to go (the replace
// pipeline, session/replacement.*, takes it there), and the zone's 100 ms
// step of crossings, hall exits and door refusal texts.
#include "database/users.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <optional>

namespace qv {

// The place the character is about to enter through a door, a zone border
// or a mission entrance or exit; none when it stays. Updates the client's
// entered door and door messages.
result<std::optional<userData>> zoneDestination(server& zone, character& c, worldClient& client);

// The zone's 100 ms step: the city doors, the door refusal texts, the hall
// exits and the crossings that fell due.
void advanceZoneCrossings(server& zone, wallTime now);

}  // namespace qv
