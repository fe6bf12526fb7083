/*
 * Turns client messages about fights, target selection and nano removal into calls on the combat
 * code. Each handler checks the length before reading any field and answers a wrong one with an
 * error, while a well-formed request that the rules refuse returns no error. handleCombat and
 * handleNanoRemoval collect packets in a local outbox, which has to be sent before they return or
 * the client hears nothing.
 */
#include "combat/handlers.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/nano_effects.hpp"
#include "stats/nano_records.hpp"
#include "world/world_services.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/acting_player.hpp"
#include "world/combat_outbox.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// Both lengths are exact and end just after the last word read, at byte 32 here and byte 24 for
// the selection.
constexpr std::size_t nanoRemovalLength = 36;
constexpr std::size_t targetSelectionLength = 28;

// Carries the same body as fightStopPacket in fights.cpp. It serves the case where no fight
// exists, in which stopAttack would send nothing.
std::vector<std::uint8_t> stopPacket(std::uint32_t id) {
  static constexpr std::array<std::uint8_t, 4> ended{0, 0, 0, 1};
  return messagePacket(stopAttackMessage, characterIdentity, id, ended);
}

}  // namespace

error handleCombat(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() < 4) return errorf("short combat message");
  const std::uint32_t type = getU32(message, 0);
  // An attack also reads the target's id at bytes 20 to 23, so it needs more than the other types,
  // which read no further than byte 19.
  if (message.size() < (type == attackMessage ? 25u : 20u)) return errorf("short combat message");
  const auto self = actingPlayer(zone, client);
  if (!self) return {};
  character& attacker = *self;

  combatOutbox outbox;
  if (type == aggDefMessage) {
    // The word is read as signed, so 0xFFFFFF9C is -100 and passes. Values outside the range
    // change nothing and get no confirmation.
    const auto value = static_cast<std::int32_t>(getU32(message, 16));
    if (value >= -100 && value <= 100) {
      // The new value enters the delays when attackDelays next runs; a swing already scheduled
      // keeps its time.
      attacker.aggDef = value;
      // The confirmation carries the value exactly as the client sent it.
      queueCombat(zone, outbox, attacker, attacker,
                  {characterStatPacket(attacker.id, aggDefStat, static_cast<std::uint32_t>(value))});
    }
  } else if (type == stopAttackMessage) {
    stopAttack(zone, attacker, outbox);
  } else if (type == attackMessage) {
    const std::uint32_t targetID = getU32(message, 20);
    if (targetID == 0) {
      stopAttack(zone, attacker, outbox);
    } else {
      auto found = zone.characters.find(targetID);
      const std::shared_ptr<character> target = found == zone.characters.end() ? nullptr : found->second;
      const wallTime now = zone.clock->wallNow();
      // The target must also be among the NPCs this client has, so knowing an id is not enough.
      // The null test comes before attackableNPC because that call dereferences the target.
      const bool allowed = !ridesVehicle(attacker) && getU32(message, 16) == characterIdentity && target &&
                           attackableNPC(zone, *target) && client->npcs.contains(targetID);
      if (allowed && target->health > 0 && target->playfield == attacker.playfield &&
          combatInRange(zone, attacker, *target, now) && combatVisible(zone, attacker, *target, now)) {
        startAttack(zone, attacker, *target, now, outbox);
      } else if (attacker.fighting != 0) {
        // A refused attack ends the fight already running, even when that one was against a
        // different target.
        stopAttack(zone, attacker, outbox);
      } else {
        // The client leaves attack mode.
        queuePacket(outbox, client, sharePacket(stopPacket(attacker.id)));
      }
    }
  }
  sendCombatUpdates(zone, outbox);
  return {};
}

// The selection is only remembered: whoever reads it checks it against the
// world then. A dead player may select too.
error handleTargetSelection(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message) {
  if (message.size() != targetSelectionLength) return errorf("invalid target selection length");
  if (!meets(zone, client, requiredState::ready)) return {};
  // A message naming another character, or with a last word above 2, is ignored and the earlier
  // selection stays.
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id || getU32(message, 24) > 2) return {};
  client->selectedTarget = {getU32(message, 16), getU32(message, 20)};
  return {};
}

error handleNanoRemoval(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message) {
  if (message.size() != nanoRemovalLength) return errorf("invalid nano removal length");
  // Held for the removal: the table entry may be replaced meanwhile.
  const std::shared_ptr<character> held = actingPlayer(zone, client, requiredState::ready);
  if (!held) return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id ||
      getU32(message, 16) != nanoRemovalAction || getU32(message, 20) != 0 || getU32(message, 24) != 0 ||
      getU32(message, 28) != nanoProgramIdentity)
    return {};
  const std::uint32_t program = getU32(message, 32);
  const auto& effects = held->activeNanos;
  // Finds the first running effect of the program, and its offset becomes the index given to
  // removeNano. Nothing may change activeNanos between the two.
  const auto found = std::ranges::find(effects, program, &activeNano::program);
  if (found == effects.end()) return {};
  // An effect that uses no NCU is not the player's to cancel.
  if ((programStat(gameTables(zone), program, 0) & nanoFlagUncancellable) != 0) return {};
  combatOutbox outbox;
  // An error returns before the packets are sent, so the client is not told of a removal that
  // failed.
  if (error err =
          removeNano(zone, *held, static_cast<std::size_t>(found - effects.begin()), zone.clock->wallNow(), outbox))
    return err;
  sendCombatUpdates(zone, outbox);
  return {};
}

}  // namespace qv
