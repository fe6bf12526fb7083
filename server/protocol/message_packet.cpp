/*
 * Assembles complete game messages from a type, an identity pair and a body. characterStatPacket
 * builds its 8-byte body and passes it to messagePacket, which sizes a writer and lets
 * writeMessagePacket append header, body and padding in that order. The body's size must be known
 * beforehand, because messageHeader puts the length in front of it.
 */
#include "protocol/message_packet.hpp"

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"

#include <algorithm>
#include <array>

namespace qv {

std::array<std::uint8_t, messageHeaderSize> messageHeader(std::size_t length, std::uint32_t messageType,
                                                          std::uint32_t identityType, std::uint32_t identityInstance) {
  // Zero-filled first, because bytes 16..19 and 32..35 are not written below and have to go out as
  // zero.
  std::array<std::uint8_t, messageHeaderSize> h{};
  putU16(h, 0, 1);
  putU16(h, 2, gameMessagePacketType);
  putU16(h, 4, 1);
  putU16(h, 6, static_cast<std::uint16_t>(length));
  putU32(h, 8, 2);
  putU32(h, receiverOffset, 1);
  putU32(h, messageTypeOffset, messageType);
  putU32(h, identityTypeOffset, identityType);
  putU32(h, identityInstanceOffset, identityInstance);
  return h;
}

void writeMessagePacket(packetWriter& out, std::uint32_t messageType, std::uint32_t identityType,
                        std::uint32_t identityInstance, std::span<const std::uint8_t> body) {
  const std::size_t length = messageHeaderSize + body.size();
  out.bytes(messageHeader(length, messageType, identityType, identityInstance));
  out.bytes(body);
  // The length field does not count these zeros: a 5-byte body gives length 41 and three zeros up
  // to 44.
  out.zeros(paddedLength(length) - length);
}

std::vector<std::uint8_t> messagePacket(std::uint32_t messageType, std::uint32_t identityType,
                                        std::uint32_t identityInstance, std::span<const std::uint8_t> body) {
  packetWriter w(paddedLength(messageHeaderSize + body.size()));
  writeMessagePacket(w, messageType, identityType, identityInstance, body);
  return w.take();
}

std::array<std::uint8_t, 8> characterStatBody(std::uint32_t stat, std::uint32_t value) {
  std::array<std::uint8_t, 8> body{};
  putU32(body, 0, stat);
  putU32(body, 4, value);
  return body;
}

std::vector<std::uint8_t> characterStatPacket(std::uint32_t characterID, std::uint32_t stat, std::uint32_t value) {
  return messagePacket(characterStatMessage, characterIdentity, characterID, characterStatBody(stat, value));
}

}  // namespace qv
