#pragma once
// The journal message of an accepted mission. The mission rules are not built
// yet, so the body does the least its contract asks; they replace it.
#include "task/clock.hpp"

#include <cstdint>
#include <vector>

namespace qv {

struct acceptedMission;

// The journal message with the mission's remaining time at `now`: none yet
// (an empty message is not sent).
std::vector<std::uint8_t> missionJournalPacket(const acceptedMission& mission, wallTime now);

}  // namespace qv
