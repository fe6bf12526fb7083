/*
 * Packs an action code with a character's position and rotation, floats as their raw bits; the
 * body starts zeroed, so its bytes 32 to 39 stay zero.
 */
#include "movement/movement_packets.hpp"

#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"

#include <array>
#include <bit>

namespace qv {

std::vector<std::uint8_t> npcMovementPacket(const character& c, std::uint32_t action) {
  std::array<std::uint8_t, 40> body{};
  putU32(body, 0, action);
  for (std::size_t i = 0; i < 3; ++i) putU32(body, 4 + 4 * i, std::bit_cast<std::uint32_t>(c.position[i]));
  for (std::size_t i = 0; i < 4; ++i) putU32(body, 16 + 4 * i, std::bit_cast<std::uint32_t>(c.rotation[i]));
  return messagePacket(movementMessage, characterIdentity, c.id, body);
}

}  // namespace qv
