#pragma once
// The combat messages that code below the combat rules must build: the
// attack message, which shows a fight already under way to a client that
// comes to see it.
#include <cstdint>
#include <vector>

namespace qv {

// The attack message type (client requests and the server's notices alike).

// The attack message of `attacker` naming `target`: identity (50000,
// attacker), body 50000, the target id and the byte 1.
std::vector<std::uint8_t> attackPacket(std::uint32_t attacker, std::uint32_t target);

}  // namespace qv
