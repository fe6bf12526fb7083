/*
 * Builds the two follow messages as zero-filled 29-byte bodies: the target's identity in the first
 * eight bytes, left zero when there is no target, then the fields of each message's own.
 */
#include "world/follow_packets.hpp"
#include "protocol/message_types.hpp"

#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"

#include <array>
#include <bit>

namespace qv {

namespace {}

std::vector<std::uint8_t> playerFollowPacket(std::uint32_t follower, std::uint32_t target) {
  std::array<std::uint8_t, 29> body{};
  if (target != 0) {
    putU32(body, 0, characterIdentity);
    putU32(body, 4, target);
  }
  putU32(body, 8, 0x40200000);
  return messagePacket(followMessage, characterIdentity, follower, body);
}

std::vector<std::uint8_t> petFollowPacket(const character& pet, std::uint32_t owner) {
  constexpr std::uint8_t following = 23, stopped = 19;
  std::array<std::uint8_t, 29> body{};
  if (owner != 0) {
    putU32(body, 0, characterIdentity);
    putU32(body, 4, owner);
  }
  body[12] = owner != 0 ? following : stopped;
  // The three floats go in as raw bits at offsets 13, 17 and 21, so the last four bytes stay zero.
  for (std::size_t i = 0; i < 3; ++i) putU32(body, 13 + 4 * i, std::bit_cast<std::uint32_t>(pet.position[i]));
  return messagePacket(followMessage, characterIdentity, pet.id, body);
}

}  // namespace qv
