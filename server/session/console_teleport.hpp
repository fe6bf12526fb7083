#pragma once
// An administrator's move of a player inside its own playfield: the client
// stays in its zone, the others see the player stop following and jump to
// the new place, and whatever the move breaks (combat, trade, shop, bank,
// loot, dialogue) ends. Zone task only.
#include "database/users.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

namespace qv {

// `teleportWithinPlayfield`: moves `live` to the form's position and return
// door, keeping its facing. The new place is stored first; on an error the
// character is unchanged.
error teleportWithinPlayfield(server& zone, character& live, const userData& user);

}  // namespace qv
