/*
 * Builds the attack message under the attacker's identity.
 */
#include "protocol/combat_packets.hpp"

#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"

namespace qv {

std::vector<std::uint8_t> attackPacket(std::uint32_t attacker, std::uint32_t target) {
  // Nine bytes: two four-byte words and the closing byte.
  packetWriter body(9);
  body.u32(characterIdentity);
  body.u32(target);
  body.u8(1);
  return messagePacket(attackMessage, characterIdentity, attacker, body.written());
}

}  // namespace qv
