#pragma once
// The combat messages that show a character's state to a client that starts
// seeing it: its death and its running nano effects.
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The death message of a character (character action 99).
std::vector<std::uint8_t> deathPacket(const character& c);
// One character action 177 per nano effect of `c` with time left at `now`.
gameMessages activeNanoPackets(const character& c, wallTime now);

}  // namespace qv
