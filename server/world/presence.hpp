#pragma once
// Player presence: each zone keeps the world directory's entries of its own
// players (name, side, in combat) current by publishing only what changed,
// and counts per player the characters attacking it, since a player is in
// combat while attacking or attacked. Zone task only.
#include "world/state.hpp"

#include <cstdint>

namespace qv {

class zoneRuntime;

// Sends the directory the entries of the marked players that differ from
// what this zone published last, and waits until it has stored them. Players
// that left the zone are forgotten without an update. Outside a world
// runtime it only clears the marks.
void publishPresence(zoneRuntime& rt, server& zone);

// Records that `attacker` switches from its current target (its entry in the
// zone's table of fighting characters) to `target` (0: none). Called before
// the new target is stored. Only players are counted as attacked.
void combatPresence(server& zone, const character& attacker, std::uint32_t target);

}  // namespace qv
