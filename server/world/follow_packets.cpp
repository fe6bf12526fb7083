#include "world/follow_packets.hpp"

#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"

#include <array>

namespace qv {

namespace {
constexpr std::uint32_t followMessage = 0x260F3671;
}

std::vector<std::uint8_t> playerFollowPacket(std::uint32_t follower, std::uint32_t target) {
  std::array<std::uint8_t, 29> body{};
  if (target != 0) {
    putU32(body, 0, characterIdentity);
    putU32(body, 4, target);
  }
  putU32(body, 8, 0x40200000);
  return messagePacket(followMessage, characterIdentity, follower, body);
}

// stand-in: replaced by pets
std::vector<std::uint8_t> petFollowPacket(const character&, std::uint32_t) { return {}; }

}  // namespace qv
