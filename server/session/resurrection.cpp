/*
 * Brings a dead player back to life by editing a copy of its character and putting the copy in its
 * place. The copy is placed, revived and saved before the live character is touched, so an error
 * up to there leaves the player dead where it lay. After the save the order is fixed: combat is
 * cancelled and the vitals are queued while the client is still attached, the copy replaces the
 * live character, the character moves to its arrival zone, and the detached client is teleported
 * after it.
 */
#include "session/resurrection.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "gamedata/load.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "session/appearance.hpp"
#include "session/replacement.hpp"
#include "gamedata/zone_links.hpp"
#include "session/zone_transfer.hpp"
#include "world/character_record.hpp"
#include "world/player_saves.hpp"
#include "world/acting_player.hpp"

#include <algorithm>

namespace qv {

namespace {

// The highest level that rises without a new shock; level 15 is the first to get one.
constexpr std::uint16_t shockLevel = 14;
constexpr std::uint32_t resurrectionShockValue = 5000;

std::vector<std::uint8_t> revivedVitalsPacket(std::uint32_t player) {
  packetWriter body(8);
  body.u32(1);
  body.u32(1);
  return messagePacket(vitalsMessage, characterIdentity, player, body.written());
}

// Where the revived character appears: its scanner's arrival point, else its
// side's starting position (keeping its own return door when that door leads
// to the starting playfield).
error placeRevived(const server& zone, character& revived) {
  const auto& scanners = gameTables(zone).Insurance.Scanners;
  // Terminal 0 means no scanner was chosen; an id missing from the table falls through to the
  // side's start in the same way.
  if (const auto scanner = scanners.find(revived.resurrectionTerminal);
      revived.resurrectionTerminal != 0 && scanner != scanners.end()) {
    revived.playfield = scanner->second.Playfield;
    revived.position = scanner->second.Arrival.Position;
    revived.rotation = scanner->second.Arrival.Rotation;
    revived.returnDoor.reset();
    return {};
  }
  if (!zone.zoneLinks || !zone.terrain) return error("the starting positions are not loaded");
  // The side is held in bits 9 and 10 of the appearance: 789 >> 9 is 1, so that character starts
  // on side 1.
  const auto side = static_cast<std::uint16_t>((revived.appearance >> 9) & 3);
  auto start = startingPosition(*zone.zoneLinks, *zone.terrain, side);
  if (!start) return start.error();
  std::optional<doorOrigin> returnDoor = start->returnDoor;
  if (revived.returnDoor) {
    const zoneLinks& links = linksOf(*zone.zoneLinks, targetLinkSet, revived.returnDoor->playfield);
    const auto door = std::ranges::find(links.Doors, revived.returnDoor->door, &zoneDoor::ID);
    if (door != links.Doors.end() && door->Destination == start->playfield) returnDoor = revived.returnDoor;
  }
  revived.playfield = start->playfield;
  revived.position = start->position;
  revived.rotation = start->rotation;
  revived.returnDoor = returnDoor;
  return {};
}

}  // namespace

error handleResurrection(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message) {
  // Only the dead rise.
  const auto found = actingPlayer(zone, client, requiredState::ready);
  // A repeated request ends here without an error, since the first one left health at 1.
  if (!found || found->health != 0) return {};
  if (message.size() < 12 || getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id) return {};
  character& live = *found;

  // Edited as a copy because the steps below can still fail.
  character revived = live;
  if (error err = placeRevived(zone, revived)) return err;
  revived.sitting = false;
  revived.health = 1;
  revived.nano = 1;
  revived.nanoReserved = 0;
  revived.fighting = 0;
  revived.nextAttack = {};
  revived.rechargeUntil = {};
  revived.nanoRechargeUntil = {};
  if (revived.level > shockLevel) revived.resurrectionShock = resurrectionShockValue;
  if (error err = savePosition(zone, revived)) return err;

  combatOutbox outbox;
  cancelCombat(zone, live.id, outbox);
  queueCombat(zone, outbox, live, live, {revivedVitalsPacket(live.id)});
  // Both are read now because replaceUser overwrites `live` in place with the arrival position.
  const std::uint32_t oldPlayfield = live.playfield;
  const playerPosition before = currentPosition(live);
  const std::shared_ptr<worldClient> detached = replaceUser(zone, live, revived, outbox);
  // Taken before the transfer: once it succeeds, `live` is the destination's.
  const userData moved = userDataOf(*zone.statTables, live);
  // The revived character belongs to the zone of its arrival playfield.
  if (error err = transferPlayer(zone, live, before)) {
    // The queued combat packets go out before the failure handling ends the client's connection.
    sendCombatUpdates(zone, outbox);
    stayAfterFailedTransfer(zone, live, before, detached, err);
    return err;
  }
  sendCombatUpdates(zone, outbox);
  // No client was ready to follow, so the character's move alone completes the request.
  if (!detached) return {};
  return teleportUser(zone, *detached, oldPlayfield, moved);
}

}  // namespace qv
