#pragma once
// Following another character as other clients see it: the follow message
// and the catch-up a client needs when moving or following players come into
// its view. Zone task only.
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace qv {

// The follow message (0x260F3671) of `follower`; a `target` of 0 ends the
// follow on the receiving client.
std::vector<std::uint8_t> playerFollowPacket(std::uint32_t follower, std::uint32_t target);

// The follow messages of the followers the client sees; with `seen`, only
// those that concern the characters in it.
gameMessages playerFollowReplay(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen);

// The movement messages that bring the client up to date with the moving
// players it sees; with `seen`, only those in it.
gameMessages playerMovementReplay(server& zone, const worldClient& client, wallTime now,
                                  const std::set<std::uint32_t>* seen);

}  // namespace qv
