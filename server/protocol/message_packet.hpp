#pragma once
// The envelope of every game message the world server sends: the 20-byte
// packet header, the 16-byte message header (type, identity pair, a zero
// word) and the body, padded with zeros to a multiple of four bytes.
#include "protocol/message_types.hpp"
#include "protocol/packet_reader.hpp"
#include "protocol/identity_types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qv {

// Packet type of a game message (bytes 2..3 of the packet header).
inline constexpr std::uint16_t gameMessagePacketType = 10;
// Offsets inside a game message.
inline constexpr std::size_t receiverOffset = 12;  // the receiving character's id
inline constexpr std::size_t messageTypeOffset = 20;
inline constexpr std::size_t identityTypeOffset = 24;
inline constexpr std::size_t identityInstanceOffset = 28;
inline constexpr std::size_t messageHeaderSize = 36;

// A list of complete game messages, sent in their order.
using gameMessages = std::vector<std::vector<std::uint8_t>>;

// One packet queued for many clients: built once, shared read-only.
using sharedPacket = std::shared_ptr<const std::vector<std::uint8_t>>;
inline sharedPacket sharePacket(std::vector<std::uint8_t> packet) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
}

// The whole padded game message; the length field holds the unpadded size
// (its low 16 bits). Keeps no reference to `body`.
std::vector<std::uint8_t> messagePacket(std::uint32_t messageType, std::uint32_t identityType,
                                        std::uint32_t identityInstance, std::span<const std::uint8_t> body = {});
// The header of such a message whose unpadded size is `length`.
std::array<std::uint8_t, messageHeaderSize> messageHeader(std::size_t length, std::uint32_t messageType,
                                                          std::uint32_t identityType, std::uint32_t identityInstance);
// The same message written to `out` (`body` must not lie in it).
void writeMessagePacket(packetWriter& out, std::uint32_t messageType, std::uint32_t identityType,
                        std::uint32_t identityInstance, std::span<const std::uint8_t> body = {});

// A message whose body `writeBody(out)` writes after the header (at any
// offset of `out`), then padded: a builder writes straight into a larger
// buffer, without a body of its own to copy.
template <class Body>
void writeMessagePacketWith(packetWriter& out, std::uint32_t messageType, std::uint32_t identityType,
                            std::uint32_t identityInstance, Body&& writeBody) {
  const std::size_t start = out.size();
  out.bytes(messageHeader(messageHeaderSize, messageType, identityType, identityInstance));
  writeBody(out);
  const std::size_t length = out.size() - start;
  putU16(out.written(), start + 6, static_cast<std::uint16_t>(length));
  out.zeros(paddedLength(length) - length);
}

// The character stat message (0x2B333D6E) of a character: one stat number and
// its value.
std::vector<std::uint8_t> characterStatPacket(std::uint32_t characterID, std::uint32_t stat, std::uint32_t value);
// Its body.
std::array<std::uint8_t, 8> characterStatBody(std::uint32_t stat, std::uint32_t value);

}  // namespace qv
