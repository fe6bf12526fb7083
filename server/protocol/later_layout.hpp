#pragma once
// Translation between the classic message layout, which every builder and
// handler of the server uses, and the layout of the 14.9.1 client: a shorter
// message header, general inventory slots numbered 16 lower (48..77 instead
// of 64..93) and another form of a handful of messages.
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// One outgoing packet in the later layout. The input is never changed: the
// result is a new buffer, so a packet shared by several receivers can be
// translated once and the classic form still sent to classic clients.
// A packet whose type (bytes 2..3) is not 10, a game message, is answered
// unchanged. A game message is refused with an error when its length field
// is outside 36..the buffer's size, when its body is too short for the
// rewrite of its type or malformed (a list without its terminator, an
// unsupported playfield generator), or when the result would not fit the
// 16-bit length field. `now` is the wall-clock time that the game time
// message carries.
result<std::vector<std::uint8_t>> targetPacket(std::span<const std::uint8_t> packet, wallTime now);
// The same at the system clock's wall time.
result<std::vector<std::uint8_t>> targetPacket(std::span<const std::uint8_t> packet);

// Rewrites, in place, the inventory slots of one incoming message of a later
// client into the classic numbering. The message starts at its message type
// with the classic 16-byte message header in front of the body; the known
// types are rewritten only at their exact lengths, anything else is left as
// it is.
void decodeInventory1491(std::span<std::uint8_t> message);

}  // namespace qv
