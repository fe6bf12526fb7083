#pragma once
// The 48-byte use message (0x52526858) in which every use of an owned item,
// a container, a terminal, a shop or a booth arrives: its words, the checks
// its handlers share, the client's rising use sequence and the use reply.
// Zone task only.
#include "task/error.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::size_t useMessageLength = 48;

// The use reply's status word.
inline constexpr std::uint32_t useAccepted = 1;
inline constexpr std::uint32_t useRefused = 2;

// Target kinds (the word at 40) of the uses the item rules serve.
inline constexpr std::uint32_t useOfWeaponsPage = 101;
inline constexpr std::uint32_t useOfArmorPage = 102;
inline constexpr std::uint32_t useOfInventory = 104;
inline constexpr std::uint32_t useOfBackpackSlot = 107;

// The word of the message at byte offset `at` (0 past its end).
std::uint32_t useWord(std::span<const std::uint8_t> message, std::size_t at);
// What is used: the kind (word at 40) and the target (word at 44).
inline std::uint32_t useKind(std::span<const std::uint8_t> m) { return useWord(m, 40); }
inline std::uint32_t useTarget(std::span<const std::uint8_t> m) { return useWord(m, 44); }

// Whether the fixed words hold: 50000 and the player's id at 4 and 8 and
// again at 32 and 36, 0 at 16, 3 at 24, and the flag word at 28 is 1 (or
// also 0 when `flagMayBeZero`).
bool useWordsHold(const worldClient& client, std::span<const std::uint8_t> message, bool flagMayBeZero);

// Takes the message's sequence (word at 20) when it is above the client's
// last accepted one, compared unsigned, and stores it; false for a repeat,
// which the handlers ignore without an answer.
bool takeUseSequence(worldClient& client, std::span<const std::uint8_t> message);

// The use reply: the same message type for the player, with the request's
// 32 bytes from offset 16 and the first word replaced by `status`.
std::vector<std::uint8_t> useReplyPacket(std::uint32_t player, std::span<const std::uint8_t> message,
                                         std::uint32_t status);
// Sends the use reply, status 1 when `accepted`, else 2.
error sendUseReply(server& zone, worldClient& client, std::span<const std::uint8_t> message, bool accepted);

}  // namespace qv
