/*
 * Advances every connected player by one tick in ordered passes. Players who follow nobody move
 * first, then the followers, then the pets, and last the casts, trades and bank windows of those
 * who moved are checked. The frames list, kept in the zone to reuse its storage, carries each
 * player's starting position between the passes; idle players get no frame. Packets collect in the
 * caller's outbox and are sent once at the end of the tick.
 */
#include "movement/player_movement.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/nano_casts.hpp"
#include "item_rules/sessions.hpp"
#include "movement/follow_rule.hpp"
#include "movement/integration.hpp"
#include "movement/movement_packets.hpp"
#include "movement/movement_stats.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "item_rules/player_trade.hpp"
#include "world/game_clock.hpp"

#include <array>
#include <memory>

namespace qv {

namespace {

void queueAbout(server& zone, combatOutbox& outbox, const character& c, gameMessages messages) {
  queueCombat(zone, outbox, c, c, std::move(messages));
}

void queueMovement(server& zone, combatOutbox& outbox, const character& c, std::uint32_t action) {
  queueAbout(zone, outbox, c, {npcMovementPacket(c, action)});
}

// Ends a follow, as the movement model and the clients that know the
// follower must see it.
void stopFollowing(const movementTables& t, server& zone, combatOutbox& outbox, character& c) {
  action(t, c, stopForwardAction);
  action(t, c, stopBackwardAction);
  queueAbout(zone, outbox, c, {npcMovementPacket(c, stopForwardAction), npcMovementPacket(c, stopBackwardAction)});
}

// A player whose step changes nothing: its integration would only stamp the
// time. Checked before anything else, so a standing crowd costs little.
bool standingStill(const character& c, const worldClient& client) {
  // These states need the handling in the main loop, so they never count as standing still.
  if (!client.ready || client.loading || c.health == 0 || !c.movement) return false;
  const playerMovement& m = *c.movement;
  // An unstamped time or a place above the ceiling still needs a real step.
  return m.components[0] != modeUnprepared && m.updatedAt != wallTime{} && idleMovement(c, m) &&
         !(c.position[1] > heightCeiling);
}

const character* followed(const server& zone, const character& c) {
  const auto it = zone.characters.find(c.followTarget);
  return it == zone.characters.end() ? nullptr : it->second.get();
}

}  // namespace

std::vector<std::uint8_t> bankClosedPacket(std::uint32_t player) {
  std::array<std::uint8_t, 20> body{};
  putU32(body, 0, bankCloseAction);
  return messagePacket(characterActionMessage, characterIdentity, player, body);
}

void queuePlayerMovement(server& zone, wallTime time, combatOutbox& outbox) {
  const movementTables t = movementTablesOf(zone);
  std::vector<movementFrame>& frames = zone.movementFrames;
  frames.clear();

  for (const auto& [id, client] : zone.clients) {
    const auto it = zone.characters.find(id);
    if (!client || it == zone.characters.end() || !it->second) continue;
    character& c = *it->second;
    if (standingStill(c, *client)) {
      // Stamped even when idle; otherwise the first step after ten seconds of standing would cover
      // all ten.
      c.movement->updatedAt = time;
      continue;
    }
    // The position is noted before anything moves the player, for the comparison in the last pass.
    frames.push_back({client, it->second, c.position, {}});
    if (!client->ready || client->loading || c.health == 0) {
      if (c.followTarget != 0) {
        queueAbout(zone, outbox, c,
                   {npcMovementPacket(c, stopForwardAction), npcMovementPacket(c, stopBackwardAction)});
        c.followTarget = 0;
      }
      if (!client->ready) {
        // Back to the unprepared mode, with the time unset.
        if (c.movement) *c.movement = playerMovement{};
        continue;
      }
      if (c.health == 0) {
        // The dead are not integrated, but their height is still limited.
        if (limitHeight(t, c)) queueMovement(zone, outbox, c, positionCorrectionAction);
        if (c.movement) *c.movement = playerMovement{};
        continue;
      }
      // Only a ready, living player who is still loading gets here; it is stopped and then
      // integrated below like the others.
      action(t, c, stopForwardAction);
      action(t, c, stopBackwardAction);
    }
    if (c.followTarget != 0) continue;
    if (advanceMovement(t, c, time)) queueMovement(zone, outbox, c, positionCorrectionAction);
  }

  // Followers head for where their targets stand after everybody else moved.
  for (movementFrame& frame : frames) {
    if (frame.player->followTarget == 0) continue;
    // All target positions are noted before any follower moves, so a chain of followers does not
    // depend on the order of the frames.
    const character* target = followed(zone, *frame.player);
    if (target && canFollow(zone, *frame.client, *target)) frame.targetPosition = target->position;
  }

  for (movementFrame& frame : frames) {
    character& c = *frame.player;
    if (c.followTarget != 0) {
      const character* target = followed(zone, c);
      if (target && canFollow(zone, *frame.client, *target)) {
        if (advanceMovement(t, c, time, frame.targetPosition)) queueMovement(zone, outbox, c, positionCorrectionAction);
      } else {
        // The follow ends without a step, so the time is stamped here to keep this tick out of the
        // next one.
        c.followTarget = 0;
        stopFollowing(t, zone, outbox, c);
        movementOf(c).updatedAt = time;
      }
    }
    if (!c.movement || idleMovement(c, *c.movement)) continue;
    const std::int32_t carried = movementMass(t, c).first;
    // The stored mass is what was last announced; messages go out only when it differs.
    if (carried != c.movement->carriedMass) {
      c.movement->carriedMass = carried;
      queueAbout(zone, outbox, c, playerMovementMassPackets(zone, c));
    }
  }

  advancePetFollowing(zone, time, outbox);

  for (movementFrame& frame : frames) {
    // Compares with the start of the tick, so movement from either pass counts, while a player who
    // ended where it began keeps its cast and trade.
    if (frame.player->position == frame.position) continue;
    worldClient& client = *frame.client;
    abortNano(zone, client, time, outbox);
    if (client.trade && !playerTradeAvailable(zone, client)) cancelPlayerTrade(zone, client);
    if (client.bank && !bankAvailable(zone, client)) {
      queuePacket(outbox, frame.client, sharePacket(bankClosedPacket(client.id)));
    }
  }
  // Keeps the storage for the next tick.
  frames.clear();
}

void advancePlayerMovement(server& zone, wallTime time) {
  combatOutbox outbox;
  queuePlayerMovement(zone, time, outbox);
  weatherUpdates(zone, time, outbox);
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
