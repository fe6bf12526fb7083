#pragma once
// The replays that bring a client that comes into view of moving or
// following players up to date: the follow messages and the catch-up
// movement messages it has missed. Zone task only.
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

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

// Who follows anyone now: the clients whose character follows (in the zone's
// order) and the unpaused pets with a follow target (by id). Taken once for a
// pass that replays to many clients and changes no follow, so that each
// replay walks the few followers instead of every client and shown NPC.
struct zoneFollowers {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<worldClient>>> players;
  std::vector<std::uint32_t> pets;
};
zoneFollowers followersNow(const server& zone);

// `playerFollowReplay` over the followers taken before; the same messages
// while no follow changed since.
gameMessages playerFollowReplay(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen,
                                const zoneFollowers& followers);

}  // namespace qv
