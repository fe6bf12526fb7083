/*
 * Works out and stores a player's move on a copy of the character, so a failed save returns before
 * the live one or its sessions are touched. After that it ends combat and trade, copies the new
 * place onto the live character, and closes a ready client's open sessions. Messages collect in
 * one outbox, which is sent as the last step.
 */
#include "session/console_teleport.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "item_rules/corpse_loot.hpp"
#include "item_rules/player_trade.hpp"
#include "item_rules/sessions.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "movement/player_movement.hpp"
#include "npc_rules/dialogue.hpp"
#include "session/interest.hpp"
#include "world/combat_outbox.hpp"
#include "world/follow_packets.hpp"
#include "world/output.hpp"
#include "world/player_saves.hpp"

namespace qv {

error teleportWithinPlayfield(server& zone, character& live, const userData& user) {
  const movementTables t = movementTablesOf(zone);
  const wallTime now = zone.clock->wallNow();
  character moved = live;
  anchorMovement(t, moved, now);
  placePosition(t, moved, user.Position);
  moved.returnDoor = user.ReturnDoor;
  if (error err = savePosition(zone, moved)) return err;

  const auto found = zone.clients.find(live.id);
  const std::shared_ptr<worldClient> client = found == zone.clients.end() ? nullptr : found->second;
  combatOutbox outbox;
  cancelCombat(zone, live.id, outbox);
  if (client && client->trade) cancelPlayerTrade(zone, *client);

  // Copied field by field: assigning the whole copy would also write back the state from before
  // combat and trade were cancelled.
  live.position = moved.position;
  live.rotation = moved.rotation;
  live.returnDoor = moved.returnDoor;
  live.savedPosition = moved.savedPosition;
  live.body = moved.body;
  live.roomState = moved.roomState;
  live.movement = moved.movement;
  // Runs after the copy above, so the stop actions work on the movement state of the new place.
  if (live.followTarget != 0) {
    action(t, live, stopForwardAction);
    action(t, live, stopBackwardAction);
    live.followTarget = 0;
  }

  if (client && client->ready) {
    if (client->shop && abortShop(zone, *client)) disconnect(*client);
    if (client->bank) {
      endBankSession(*client);
      queuePacket(outbox, client, sharePacket(bankClosedPacket(live.id)));
    }
    closeLootWindow(*client);
    endDialogue(client, outbox);
    const sharedPacket follow = sharePacket(playerFollowPacket(live.id, 0));
    const sharedPacket placed = sharePacket(npcMovementPacket(live, positionCorrectionAction));
    for (const auto& [id, viewer] : zone.clients) {
      // Viewers must be done loading, already know the character and have their own character in
      // the same playfield.
      if (!viewer || !viewer->ready || viewer->loading || !knows(*viewer, live)) continue;
      const auto own = zone.characters.find(id);
      if (own == zone.characters.end() || !own->second || own->second->playfield != live.playfield) continue;
      queuePacket(outbox, viewer, follow);
      queuePacket(outbox, viewer, placed);
    }
    // Needs the new position already on the live character.
    for (auto& m : updateNPCInterest(zone, *client, now)) queuePacket(outbox, client, sharePacket(std::move(m)));
  }
  sendCombatUpdates(zone, outbox);
  return {};
}

}  // namespace qv
