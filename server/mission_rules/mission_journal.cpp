/*
 * Wraps the quest block that offers also use in a journal message for the mission's owner.
 */
#include "mission_rules/mission_journal.hpp"

#include "gamedata/load.hpp"
#include "mission_rules/mission_offers.hpp"
#include "missions/accepted_mission.hpp"
#include "protocol/message_packet.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

std::vector<std::uint8_t> missionJournalPacket(const gameContent& content, const acceptedMission& mission,
                                               wallTime now) {
  std::int64_t left = 0;
  // Fractions are cut off: 90.7 s left gives 90. Without the test an expired mission would have a
  // negative count, which the cast below would turn into a huge one.
  if (now < mission.expiresAt) left = std::chrono::duration_cast<std::chrono::seconds>(mission.expiresAt - now).count();
  std::vector<std::uint8_t> body{0, 0, 0, 1, 0, 0, 0, 1};
  appendMissionQuest(content, body, mission.id, mission.owner,
                     static_cast<std::uint32_t>(std::min<std::int64_t>(left, 0xFFFFFFFF)), mission.offer);
  return messagePacket(missionJournalMessage, characterIdentity, mission.owner, body);
}

}  // namespace qv
