#include "mission_rules/mission_journal.hpp"

namespace qv {

std::vector<std::uint8_t> missionJournalPacket(const acceptedMission&, wallTime) { return {}; }

}  // namespace qv
