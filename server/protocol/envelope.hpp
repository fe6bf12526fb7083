#pragma once
// The types of the small game messages that several parts of the session
// share, and of those the world connection and the dispatcher read. Every one
// is built with messagePacket (protocol/message_packet.hpp); the game time
// message is in protocol/environment_packets.hpp.
#include <cstdint>

namespace qv {

// Message types (the first word of a message's header).
inline constexpr std::uint32_t playfieldMessage = 0x5F4B1A39;
inline constexpr std::uint32_t characterStatMessage = 0x2B333D6E;
inline constexpr std::uint32_t characterReadyMessage = 0x570C2039;
inline constexpr std::uint32_t characterActionMessage = 0x5E477770;
inline constexpr std::uint32_t useMessage = 0x52526858;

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
