#pragma once
// The identity types the session's small messages share; the message types
// themselves are in protocol/message_types.hpp, included here for the files
// that read both.
#include "protocol/message_types.hpp"

#include <cstdint>

namespace qv {

// Identity type of a playfield.
inline constexpr std::uint32_t playfieldIdentity = 40016;

// Teams: one member of the recipient's team, a team mate's health and nano
// display, and the identity type of a team.
inline constexpr std::uint32_t teamMemberMessage = 0x46312D2E;
inline constexpr std::uint32_t teamResourceMessage = 0x28784248;
inline constexpr std::uint32_t teamIdentityType = 57001;
// The character action that names a team's leader.
inline constexpr std::uint32_t teamLeaderAction = 35;
// The stat that carries the side a team shares.
inline constexpr std::uint32_t teamSideStat = 213;

}  // namespace qv
