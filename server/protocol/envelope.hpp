#pragma once
// The identity types the session's small messages share; the message types
// themselves are in protocol/message_types.hpp, included here for the files
// that read both.
#include "protocol/message_types.hpp"

#include <cstdint>

namespace qv {

// Identity type of a playfield.
inline constexpr std::uint32_t playfieldIdentity = 40016;

// The identity type of a team.
inline constexpr std::uint32_t teamIdentityType = 57001;

}  // namespace qv
