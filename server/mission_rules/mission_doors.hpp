#pragma once
// The passage doors of a private mission world as its visitors see them.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The door object and door status messages of the passage doors of the
// mission world the character is in; none outside one.
result<std::vector<std::vector<std::uint8_t>>> missionDoorPackets(server& zone, const character& c);

}  // namespace qv
