#pragma once
// The operations of subsystems above the sessions (combat, items, NPCs and
// pets, missions, chat) that a zone join and leave call. The sessions cannot
// name those folders, so the composition root hands them over in this table
// (a member of `zoneSteps`). An empty member does the least its contract
// asks: nothing, no messages, a zero bonus, no error.
#include "items/inventory.hpp"
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

struct server;
struct character;
struct combatOutbox;
struct acceptedMission;

struct sessionCalls {
  // combat and nanos
  std::function<void(server&, std::uint32_t character, combatOutbox&)> cancelCombat;
  std::function<error(server&, character&)> refundNanoReservation;
  std::function<error(server&, character&, wallTime)> pauseActiveNanos;
  std::function<gameMessages(const character&, wallTime)> activeNanoPackets;
  std::function<std::int32_t(const server&, const character&)> attackRating;
  // items
  std::function<std::vector<std::uint8_t>(const server&, const character&, const ownedItem&, std::uint32_t action)>
      equipmentActionPacket;
  std::function<gameMessages(const server&, const character&)> equippedWeaponPackets;
  // NPCs and pets
  std::function<gameMessages(server&, const character&)> petOwnerPackets;
  // missions
  std::function<std::vector<std::uint8_t>(const acceptedMission&, wallTime)> missionJournalPacket;
  // chat
  std::function<void(server&, std::uint32_t player, const std::string& name, const std::string& credential,
                     bool online)>
      chatWorldPresence;
  std::function<std::vector<std::uint8_t>(const server&)> chatServerPacket;
};

}  // namespace qv
