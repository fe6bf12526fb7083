#pragma once
// Who may be seen following whom. Zone task only.
#include "world/state.hpp"

namespace qv {

// Whether `client` may see a character following `target`: the target is
// alive and on the client's character's playfield; an NPC must be one the
// client knows; a player's own client must be in the zone, ready and loaded,
// and the client must know the player (its own character or a seen player).
bool canFollow(const server& zone, const worldClient& client, const character& target);

}  // namespace qv
