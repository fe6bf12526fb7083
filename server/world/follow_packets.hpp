#pragma once
// The follow messages other clients see: a player or a pet following a
// character, or no longer following. With the zone state because the view
// rules here (forgetting a player) end follows on the clients.
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The follow message (0x260F3671) of `follower`; a `target` of 0 ends the
// follow on the receiving client.
std::vector<std::uint8_t> playerFollowPacket(std::uint32_t follower, std::uint32_t target);

// The follow message of a pet following `owner`; 0 stops it.
std::vector<std::uint8_t> petFollowPacket(const character& pet, std::uint32_t owner);

}  // namespace qv
