#pragma once
// The small game messages that several parts of the session share, and the
// message types the world connection and the dispatcher read. Every one is
// built with messagePacket (protocol/message_packet.hpp).
#include <cstdint>
#include <vector>

namespace qv {

// Message types (the first word of a message's header).
inline constexpr std::uint32_t gameTimeMessage = 0x5F52412E;
inline constexpr std::uint32_t playfieldMessage = 0x5F4B1A39;
inline constexpr std::uint32_t characterStatMessage = 0x2B333D6E;
inline constexpr std::uint32_t characterReadyMessage = 0x570C2039;
inline constexpr std::uint32_t characterActionMessage = 0x5E477770;
inline constexpr std::uint32_t useMessage = 0x52526858;

// Identity type of a playfield.
inline constexpr std::uint32_t playfieldIdentity = 40016;

// The game time for `character`: the seconds as a 32-bit float, then the
// words 0 and 1.
std::vector<std::uint8_t> gameTimePacket(std::uint32_t character, double gameSeconds);

}  // namespace qv
