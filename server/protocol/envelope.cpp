/*
 * Builds the game time message under the character's identity.
 */
#include "protocol/envelope.hpp"

#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"

namespace qv {

std::vector<std::uint8_t> gameTimePacket(std::uint32_t character, double gameSeconds) {
  packetWriter body(12);
  // Narrowing to 32 bits costs large values some fraction precision.
  body.f32(static_cast<float>(gameSeconds));
  body.u32(0);
  body.u32(1);
  return messagePacket(gameTimeMessage, characterIdentity, character, body.written());
}

}  // namespace qv
