#include "movement/follow_replay.hpp"

namespace qv {

gameMessages playerMovementReplay(server&, const worldClient&, wallTime, const std::set<std::uint32_t>*) {
  return {};
}

gameMessages playerFollowReplay(server&, const worldClient&, const std::set<std::uint32_t>*) { return {}; }

}  // namespace qv
