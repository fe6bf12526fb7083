#pragma once
// The journal message of an accepted mission: the quest block with the
// mission's own id, owner and time left.
#include "task/clock.hpp"
#include "protocol/message_types.hpp"

#include <cstdint>
#include <vector>

namespace qv {

struct acceptedMission;
struct gameContent;

// `missionJournalPacket`: the journal message with the whole seconds left
// from `now` until the mission expires (0 once expired).
std::vector<std::uint8_t> missionJournalPacket(const gameContent& content, const acceptedMission& mission,
                                               wallTime now);

}  // namespace qv
