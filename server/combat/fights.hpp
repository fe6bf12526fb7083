#pragma once
// What other subsystems ask of fights, nano effects and the stat model of a
// character. The fights and nano effects are not simulated yet, so each body
// does the least its contract asks; the rules replace the bodies.
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// Ends every fight by or on the character and its nano cast, queueing the
// messages that tell the clients. No fight is ever started yet: nothing.
void cancelCombat(server& zone, std::uint32_t character, combatOutbox& outbox);

// Freezes a leaving player's running nano effects at `now` and stores them.
// Effects keep running on the wall clock until the nano rules exist.
error pauseActiveNanos(server& zone, character& c, wallTime now);

// The messages of the character's running nano effects: none yet.
gameMessages activeNanoPackets(const character& c, wallTime now);

// The attack rating of the current attack weapon (stat 22): 0 until weapons
// have ratings.
std::int32_t attackRating(const server& zone, const character& c);

}  // namespace qv
