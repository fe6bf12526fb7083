#pragma once
// The movement-state message (0x54111123) that clients receive for any
// character: an action code with where the character stands and faces.
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

inline constexpr std::uint32_t movementMessage = 0x54111123;

// Movement action codes the server sends of its own accord.
inline constexpr std::uint32_t stopForwardAction = 2;
inline constexpr std::uint32_t stopBackwardAction = 4;
inline constexpr std::uint32_t positionCorrectionAction = 148;

// Identity (50000, the character); body: the action, the position, the
// rotation quaternion (all big-endian) and 8 zero bytes.
std::vector<std::uint8_t> npcMovementPacket(const character& c, std::uint32_t action);

}  // namespace qv
