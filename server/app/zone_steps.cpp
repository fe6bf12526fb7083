#include "app/zone_steps.hpp"

#include "combat/fights.hpp"
#include "combat/nano_persistence.hpp"
#include "dispatch/dispatch.hpp"
#include "item_rules/equipment.hpp"
#include "mission_rules/mission_journal.hpp"
#include "npc_rules/pets.hpp"
#include "session/interest.hpp"
#include "session/world_session.hpp"
#include "social/chat_presence.hpp"
#include "social/vicinity.hpp"

namespace qv {

void addSessionSteps(zoneSteps& steps) {
  // The zone runtime has functions of the same names that send these
  // commands; the steps are the zone's own side.
  steps.joinWorldClient = [](server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player) {
    return joinWorldClient(zone, client, player);
  };
  steps.leaveWorldClient = [](server& zone, const std::shared_ptr<worldClient>& client) {
    leaveWorldClient(zone, client);
  };
  steps.handleWorldMessage = [](server& zone, const std::shared_ptr<worldClient>& client,
                                std::span<const std::uint8_t> message) {
    return handleWorldMessage(zone, client, message);
  };
  steps.prepareVicinity = prepareVicinityCommand;
  steps.refreshPlayerInterest = refreshPlayerInterest;

  sessionCalls& calls = steps.session;
  calls.cancelCombat = cancelCombat;
  calls.refundNanoReservation = [](server& zone, character& c) { return refundNanoReservation(zone, c); };
  calls.pauseActiveNanos = pauseActiveNanos;
  calls.activeNanoPackets = activeNanoPackets;
  calls.attackRating = attackRating;
  calls.equipmentActionPacket = equipmentActionPacket;
  calls.equippedWeaponPackets = equippedWeaponPackets;
  calls.petOwnerPackets = petOwnerPackets;
  calls.missionJournalPacket = missionJournalPacket;
  calls.chatWorldPresence = chatWorldPresence;
  calls.chatServerPacket = chatServerPacket;
}

}  // namespace qv
