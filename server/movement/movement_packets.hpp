#pragma once
// The movement-state message (0x54111123) that clients receive for any
// character: an action code with where the character stands and faces.
#include "world/state.hpp"
#include "protocol/message_types.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// Movement action codes the server sends of its own accord.

// Identity (50000, the character); body: the action, the position, the
// rotation quaternion (all big-endian) and 8 zero bytes.
std::vector<std::uint8_t> npcMovementPacket(const character& c, std::uint32_t action);

}  // namespace qv
