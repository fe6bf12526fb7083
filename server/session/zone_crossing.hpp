#pragma once
// Leaving a playfield: where a moving player is about to go, and the
// replacement that takes it there.
#include "database/users.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <optional>

namespace qv {

// The place the character is about to enter through a door, a zone border
// or a mission entrance or exit; none when it stays. Updates the client's
// entered door and door messages.
result<std::optional<userData>> zoneDestination(server& zone, character& c, worldClient& client);

// Replaces the loaded player by the character the user data describes,
// saves it and applies it (moving the client when its playfield changed).
error updateUser(server& zone, const userData& user);

}  // namespace qv
