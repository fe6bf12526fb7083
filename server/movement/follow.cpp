#include "movement/follow.hpp"

namespace qv {

// Stand-ins until the follow and movement replays are built: nothing to
// catch up on.
gameMessages playerFollowReplay(server&, const worldClient&, const std::set<std::uint32_t>*) { return {}; }

gameMessages playerMovementReplay(server&, const worldClient&, wallTime, const std::set<std::uint32_t>*) {
  return {};
}

}  // namespace qv
