#include "movement/follow_replay.hpp"

namespace qv {

// stand-in: replaced by the follow rule
gameMessages playerMovementReplay(server&, const worldClient&, wallTime, const std::set<std::uint32_t>*) {
  return {};
}

// stand-in: replaced by the follow rule
gameMessages playerFollowReplay(server&, const worldClient&, const std::set<std::uint32_t>*) { return {}; }

}  // namespace qv
