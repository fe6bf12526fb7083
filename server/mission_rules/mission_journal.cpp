#include "mission_rules/mission_journal.hpp"

namespace qv {

// stand-in: replaced by the mission journal
std::vector<std::uint8_t> missionJournalPacket(const acceptedMission&, wallTime) { return {}; }

}  // namespace qv
