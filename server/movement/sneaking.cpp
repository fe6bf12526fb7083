/*
 * Starts and ends a character's sneaking and reports it in the feature bits. The first movement
 * component is the one record of the state, and features, leaveSneak and handleSneak all read it
 * through modeOf. A request passes the length, player, identity and heldBack checks before the
 * mode is looked at, and both transitions anchor the movement before they run their action.
 */
#include "movement/sneaking.hpp"
#include "protocol/message_types.hpp"

#include "movement/handlers.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::size_t sneakRequestLength = 36;
constexpr std::uint32_t implantWindowNano = 157490;
constexpr std::uint32_t implantFeature = 16;
constexpr std::uint32_t sneakFeature = 128;

const error& invalidSneakLength() {
  static const error e("invalid sneak action length");
  return e;
}

// A character without movement data counts as unprepared, so it neither sneaks nor may start to.
std::uint8_t modeOf(const character& c) { return c.movement ? c.movement->components[0] : modeUnprepared; }

// Whether something the character is doing keeps it from sneaking: a seat,
// a vehicle, a fight (its own or someone's against it), a cast, an
// equipment move or a reload.
bool heldBack(const server& zone, const worldClient& client, const character& c, wallTime now) {
  if (c.sitting || wearsVehicle(carriedItems(c)) || c.fighting != 0) return true;
  if (client.nanoCast || client.equipment || now < client.reloadUntil) return true;
  // Finds opponents fighting this character while its own target is 0. Entries may be null, hence
  // the test before the dereference.
  return std::ranges::any_of(zone.fighting,
                             [&](const auto& entry) { return entry.second && entry.second->fighting == c.id; });
}

}  // namespace

std::uint32_t features(const character& c, wallTime time) {
  // The parts share no bits, so adding equals combining them: 6 + 16 + 128 = 150. An open window
  // and a running nano together still add 16 once.
  std::uint32_t f = plainFeatures;
  const bool implantWindow =
      time < c.implantChangesUntil ||
      std::ranges::any_of(c.activeNanos, [](const activeNano& n) { return n.program == implantWindowNano; });
  if (implantWindow) f += implantFeature;
  if (modeOf(c) == modeSneak) f += sneakFeature;
  return f;
}

void leaveSneak(server& zone, character& c, wallTime now, combatOutbox& outbox) {
  // Callers may call this for a character that does not sneak; nothing is then changed or queued.
  if (modeOf(c) != modeSneak) return;
  const movementTables t = movementTablesOf(zone);
  anchorMovement(t, c, now);
  action(t, c, quitSneakAction);
  queueCombat(zone, outbox, c, c, {npcMovementPacket(c, sneakEndedAction)});
}

error handleSneak(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  // Comes before the field reads, which reach up to byte 20. A wrong length is an error, while the
  // later refusals are silent.
  if (message.size() != sneakRequestLength) return invalidSneakLength();
  const auto found = actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!found) return {};
  character& c = *found;
  // The identity must be the client's own, so nobody can make another character sneak.
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id ||
      getU32(message, 16) != sneakAction) {
    return {};
  }
  const wallTime now = zone.clock->wallNow();
  if (heldBack(zone, *client, c, now)) return {};

  const movementTables t = movementTablesOf(zone);
  anchorMovement(t, c, now);
  // Read after anchoring, so the test sees the mode that anchoring leaves behind.
  const std::uint8_t mode = modeOf(c);
  if (mode != modeWalk && mode != modeRun) return {};
  c.followTarget = 0;
  action(t, c, enterSneakAction);
  std::array<std::uint8_t, 20> body{};
  putU32(body, 0, sneakStartedAction);
  return send(*client, messagePacket(characterActionMessage, characterIdentity, client->id, body), now);
}

}  // namespace qv
