/*
 * Turns a client's follow request into a follow target on its character. The request is matched
 * field by field against its sender, the target has to pass canFollow, and the character's motion
 * is brought up to date before the target changes. The mass and follow messages then leave
 * together through the combat outbox.
 */
#include "movement/handlers.hpp"

#include "movement/follow_rule.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_stats.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "world/combat_outbox.hpp"
#include "world/follow_packets.hpp"
#include "world/acting_player.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::size_t followRequestLength = 45;
constexpr std::uint32_t followMark = 0x40200000;
constexpr std::uint8_t modeSitting = 9;

const error& invalidFollowLength() {
  static const error e("invalid player follow length");
  return e;
}

}  // namespace

error handlePlayerFollow(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message) {
  if (message.size() != followRequestLength) return invalidFollowLength();
  if (!client->target) return {};
  // A wrong length is answered with an error, but a mismatch here just drops the request. The 17
  // bytes from 28 on must be zero.
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id || getU32(message, 12) != 1 ||
      getU32(message, 16) != characterIdentity || getU32(message, 24) != followMark ||
      std::ranges::any_of(message.subspan(28), [](std::uint8_t b) { return b != 0; })) {
    return {};
  }
  const auto own = actingPlayer(zone, client);
  if (!own) return {};
  const auto followed = zone.characters.find(getU32(message, 20));
  if (followed == zone.characters.end() || !followed->second || !canFollow(zone, *client, *followed->second)) return {};
  character& c = *own;
  const character& target = *followed->second;

  const movementTables t = movementTablesOf(zone);
  const wallTime now = zone.clock->wallNow();
  // Has to run before the follow target is set: anchorMovement advances a character without one,
  // so the motion up to now is still integrated from its old inputs.
  anchorMovement(t, c, now);
  playerMovement& m = movementOf(c);
  const std::uint8_t mode = m.components[0];
  if (mode == modeRooted || mode == modeSit || mode == modeSitting) return {};
  c.followTarget = target.id;
  noteTraces(zone, c);
  prepare(t, m, c, now);
  m.carriedMass = movementMass(t, c).first;
  combatOutbox outbox;
  gameMessages shown = playerMovementMassPackets(zone, c);
  shown.push_back(playerFollowPacket(c.id, target.id));
  queueCombat(zone, outbox, c, target, std::move(shown));
  sendCombatUpdates(zone, outbox);
  return {};
}

}  // namespace qv
