#pragma once
// The death message, which shows a client that starts seeing a character
// that it is dead.
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The death message of a character (character action 99).
std::vector<std::uint8_t> deathPacket(const character& c);

}  // namespace qv
