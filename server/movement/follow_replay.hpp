#pragma once
// The replays that bring a client that comes into view of moving or
// following players up to date: the follow messages and the catch-up
// movement messages it has missed. Zone task only.
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>

namespace qv {

// The catch-up movement messages of the players the client knows (only
// those in `seen`, when given) that are moving, flying or following
// backward, as they stand at `now`.
gameMessages playerMovementReplay(server& zone, const worldClient& client, wallTime now,
                                  const std::set<std::uint32_t>* seen = nullptr);

// The follow messages, with the follower's position, of the players the
// client knows that follow a character it knows (with `seen`, only pairs of
// which one side is in it), and with `seen` the follow messages of the pets
// whose owner has just come into view.
gameMessages playerFollowReplay(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen = nullptr);

}  // namespace qv
