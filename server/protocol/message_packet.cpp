#include "protocol/message_packet.hpp"

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"

#include <array>

#include <algorithm>

namespace qv {

std::vector<std::uint8_t> messagePacket(std::uint32_t messageType, std::uint32_t identityType,
                                        std::uint32_t identityInstance, std::span<const std::uint8_t> body) {
  const std::size_t length = messageHeaderSize + body.size();
  std::vector<std::uint8_t> p(paddedLength(length), 0);
  putU16(p, 0, 1);
  putU16(p, 2, gameMessagePacketType);
  putU16(p, 4, 1);
  putU16(p, 6, static_cast<std::uint16_t>(length));
  putU32(p, 8, 2);
  putU32(p, 12, 1);
  putU32(p, messageTypeOffset, messageType);
  putU32(p, identityTypeOffset, identityType);
  putU32(p, identityInstanceOffset, identityInstance);
  std::copy(body.begin(), body.end(), p.begin() + messageHeaderSize);
  return p;
}

std::vector<std::uint8_t> characterStatPacket(std::uint32_t characterID, std::uint32_t stat, std::uint32_t value) {
  std::array<std::uint8_t, 8> body{};
  putU32(body, 0, stat);
  putU32(body, 4, value);
  return messagePacket(characterStatMessage, characterIdentity, characterID, body);
}

}  // namespace qv
