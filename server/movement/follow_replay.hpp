#pragma once
// The replays that show a client how the characters it sees are moving and
// whom they follow. Neither is built yet, so each body does the least its
// contract asks; the following rules replace them.
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>

namespace qv {

// The movement replays of the players the client sees (only `seen`, when
// given) as they stand at `now`: none yet.
gameMessages playerMovementReplay(server& zone, const worldClient& client, wallTime now,
                                  const std::set<std::uint32_t>* seen = nullptr);

// The follow replays of the characters the client sees (only `seen`, when
// given): none yet.
gameMessages playerFollowReplay(server& zone, const worldClient& client, const std::set<std::uint32_t>* seen = nullptr);

}  // namespace qv
