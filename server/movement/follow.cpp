#include "movement/follow.hpp"

#include "protocol/bytes.hpp"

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

// Stand-ins until the follow and movement replays are built: nothing to
// catch up on.
gameMessages playerFollowReplay(server&, const worldClient&, const std::set<std::uint32_t>*) { return {}; }

gameMessages playerMovementReplay(server&, const worldClient&, wallTime, const std::set<std::uint32_t>*) {
  return {};
}

}  // namespace qv
