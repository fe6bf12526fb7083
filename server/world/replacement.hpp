#pragma once
// The replace pipeline: a loaded player replaced by the character a user
// record describes. With the zone state because the rules on every side call
// it (zone crossings, terminals, mission retirement, player deletion).
#include "database/users.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

namespace qv {

// Replaces the loaded player by the character the user data describes,
// saves it and applies it (moving the client when its playfield changed).
error updateUser(server& zone, const userData& user);

}  // namespace qv
