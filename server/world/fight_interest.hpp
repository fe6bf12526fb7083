#pragma once
// The fighting table by who fights and who is fought, for a pass that shows
// many clients what they newly see: each client's attack messages then come
// from the fights of its newly seen alone. Zone task only.
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace qv {

// For each character id, the fighting table's keys of the fights it is in.
// Valid while no fight starts, ends or changes target.
struct zoneFights {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> byCharacter;
};
zoneFights fightsNow(const server& zone);

// `combatInterest` with a seen set, over the fights taken before: the same
// messages, in the table's order, while no fight changed since.
gameMessages combatInterest(const server& zone, const worldClient& client, const std::set<std::uint32_t>& newlySeen,
                            const zoneFights& fights);

}  // namespace qv
