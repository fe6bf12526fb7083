/*
 * Applies what a client reports about its character to the server's copy and tells the other
 * players. A movement message is first rewritten to the native layout, then checked whole, and
 * only then placed and run through the action state machine. The rest follows from where the
 * character now stands: trade, shop, bank and nano casts are rechecked, a zone crossing ends the
 * handling early, and otherwise the character is saved and the message relayed. Posture takes a
 * shorter path, while the ready report rebuilds the movement state after loading and gathers the
 * arrival's messages in a fixed order. Packets queued in an outbox leave only when it is sent, so
 * each return after queuing has to send it first or lose them.
 */
#include "movement/movement_handlers.hpp"
#include "protocol/message_types.hpp"

#include "combat/combat_packets.hpp"
#include "combat/fights.hpp"
#include "combat/nano_casts.hpp"
#include "geometry/scene_geometry.hpp"
#include "item_rules/item_packets.hpp"
#include "item_rules/player_trade.hpp"
#include "item_rules/sessions.hpp"
#include "movement/follow_replay.hpp"
#include "movement/integration.hpp"
#include "movement/movement_packets.hpp"
#include "movement/player_movement.hpp"
#include "movement/surface.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/movement_records.hpp"
#include "session/character_packets.hpp"
#include "session/replacement.hpp"
#include "session/world_items.hpp"
#include "session/zone_crossing.hpp"
#include "task/log.hpp"
#include "team_rules/team_packets.hpp"
#include "world/acting_player.hpp"
#include "world/output.hpp"
#include "world/player_saves.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace qv {

namespace {

using bytes = std::span<const std::uint8_t>;

// Whole message lengths, header included. The short form ends at byte 31, where the long one goes
// on with 32 bytes that are checked as eight floats.
constexpr std::size_t poseLength = 63;
constexpr std::size_t shortPoseLength = 31;
constexpr std::size_t headerLength = 16;
// Offsets in the native layout, counted from the start of the message: the action code at 16, the
// position at 20 to 31, the rotation at 32 to 47, then the angle.
constexpr std::size_t positionOffset = 20;
constexpr std::size_t rotationOffset = 32;
constexpr std::size_t angleOffset = 48;

const error& shortMovement() {
  static const error e("short character movement message");
  return e;
}
const error& invalidPoseLength() {
  static const error e("invalid pose movement length");
  return e;
}
const error& shortLaterMovement() {
  static const error e("short 14.9.1 movement message");
  return e;
}

// Reinterprets the bits, so NaN and infinity can come out; callers have to check the value.
float f32(bytes b, std::size_t at) { return std::bit_cast<float>(getU32(b, at)); }

bool acceptedAction(std::uint32_t a) {
  return (a >= 1 && a <= 14) || a == turnAction || a == walkAction || a == runAction || a == enterSneakAction ||
         a == quitSneakAction;
}

// The message in the native layout: the header and the native body. An
// empty answer means the message is ignored.
result<std::vector<std::uint8_t>> nativeMovement(const worldClient& client, bytes message) {
  const std::uint32_t type = getU32(message, 0);
  std::vector<std::uint8_t> out(message.begin(), message.begin() + headerLength);
  if (type == poseMovementMessage || type == shortPoseMovementMessage) {
    if (!client.target) return std::vector<std::uint8_t>{};
    // The exact length is settled first, because the reads below use fixed offsets up to byte 31.
    if (message.size() != (type == poseMovementMessage ? poseLength : shortPoseLength))
      return fail(invalidPoseLength());
    const auto packedRotation = message.subspan(23, 8);
    // A pose must name the client's own character and carry the turn action. Eight zero bytes
    // cannot stand for a rotation. A mismatch drops the message silently, unlike a wrong length,
    // which is an error.
    if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client.id || getU32(message, 12) != 1 ||
        message[16] != turnAction || std::ranges::all_of(packedRotation, [](std::uint8_t b) { return b == 0; })) {
      return std::vector<std::uint8_t>{};
    }
    // Runs over the tail of the long form only: with 31 bytes, 31 + 4 is already past the end. The
    // tail is appended unconverted below, so a NaN would otherwise reach the other clients.
    for (std::size_t at = 31; at + 4 <= message.size(); at += 4) {
      if (!std::isfinite(f32(message, at))) return std::vector<std::uint8_t>{};
    }
    auto base = decodeMovementBase1491(message.subspan(headerLength, movementBaseSize1491));
    if (!base) return std::vector<std::uint8_t>{};
    out.insert(out.end(), base->begin(), base->end());
    out.insert(out.end(), message.begin() + 31, message.end());
    return out;
  }
  if (client.target) {
    // Only the fixed-size record is decoded; bytes after it are accepted but not passed on.
    if (message.size() < headerLength + movementSize1491) return fail(shortLaterMovement());
    auto record = decodeMovement1491(message.subspan(headerLength, movementSize1491));
    if (!record) return std::vector<std::uint8_t>{};
    out.insert(out.end(), record->begin(), record->end());
    return out;
  }
  // Without a target the message already is in the native layout and is copied whole. Its length
  // beyond the header is checked by handleMovement.
  out.assign(message.begin(), message.end());
  return out;
}

// The turn of action 20: the rotation turned by `angle` about the vertical
// axis, the angle first brought into one turn.
quaternion turned(quaternion q, float angle) {
  constexpr float fullTurn = 2 * std::numbers::pi_v<float>;
  // An angle of 7 is 1.114 turns; the fraction 0.114 gives about 0.717. modf truncates towards
  // zero, so a negative angle keeps its sign and turns the other way.
  if (angle < 0 || angle >= fullTurn) {
    float whole = 0;
    angle = std::modf(angle / fullTurn, &whole) * fullTurn;
  }
  // A quaternion holds half the angle. The result is the product (0, s, 0, c) * q, so the turn is
  // applied after the existing rotation, about the world's vertical axis. A quarter turn of the
  // identity gives roughly (0, 0.707, 0, 0.707).
  const double h = double(angle) / 2;
  const auto s = static_cast<float>(std::sin(h));
  const auto c = static_cast<float>(std::cos(h));
  auto [x, y, z, w] = q;
  return {z * s + x * c, w * s + y * c, z * c - x * s, w * c - y * s};
}

// The scene geometry has a static interior or a registered mission scene for
// the playfield.
bool inDungeon(const server& zone, std::uint32_t playfield) {
  return zone.geometry && zone.geometry->dungeon(playfield) != nullptr;
}

// Exact comparison without a tolerance: the smallest shift counts as a move.
bool samePosition(const vec3& a, const vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Moves the position words of a native message to where the character
// stands, and reports whether the later layout sees the difference.
result<bool> correctPosition(std::vector<std::uint8_t>& m, const character& c) {
  // A view into the message, not a copy, so the second encoding below sees the position words
  // written in between.
  const bytes body(m.data() + headerLength, m.size() - headerLength);
  auto before = encodeMovementBase1491(body);
  if (!before) return fail(before.error());
  for (std::size_t i = 0; i < 3; ++i) {
    putU32(m, positionOffset + 4 * i, std::bit_cast<std::uint32_t>(c.position[i]));
  }
  auto after = encodeMovementBase1491(body);
  if (!after) return fail(after.error());
  // Bytes 1 to 6 of the later layout hold the packed position, between the action byte and the
  // rotation. A shift too small to change them is not reported, though the native words have been
  // replaced all the same.
  return !std::equal(before->begin() + 1, before->begin() + 7, after->begin() + 1);
}

}  // namespace

error handleMovement(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() < headerLength) return shortMovement();
  const std::uint32_t type = getU32(message, 0);
  auto converted = nativeMovement(*client, message);
  if (!converted) return converted.error();
  std::vector<std::uint8_t>& m = *converted;
  if (m.empty()) return {};
  // The reads below need everything up to the rotation's end at byte 48; a plain movement message
  // also carries the four bytes of the angle.
  if (m.size() < angleOffset || (type == movementMessage && m.size() < angleOffset + 4)) return shortMovement();

  const std::uint32_t code = getU32(m, 16);
  if (!acceptedAction(code)) return {};
  const auto found = actingPlayer(zone, client);
  if (!found) return {};
  character& c = *found;
  // Movement is made on first use, so it may still be absent. Neither sneak code gets through
  // unless the mode is sneaking already.
  if ((code == enterSneakAction || code == quitSneakAction) && (!c.movement || c.movement->components[0] != modeSneak))
    return {};

  const vec3 position{f32(m, positionOffset), f32(m, positionOffset + 4), f32(m, positionOffset + 8)};
  const quaternion rotation{f32(m, rotationOffset), f32(m, rotationOffset + 4), f32(m, rotationOffset + 8),
                            f32(m, rotationOffset + 12)};
  // A place that is no place or lies beyond every playfield, or a rotation
  // that is not one (its magnitude far from 1, which the steps would grow to
  // infinity), would end up stored and relayed: such a movement is refused
  // whole, before anything changes.
  if (!acceptablePlacement(position, rotation)) return {};

  const movementTables t = movementTablesOf(zone);
  // Taken before the anchoring and the placement, so that whatever they change counts as a move in
  // the nano check below.
  const vec3 before = c.position;
  const wallTime now = zone.clock->wallNow();
  anchorMovement(t, c, now);
  placeMovement(t, c, position, rotation);
  if (code == turnAction) {
    // The pose messages carry no angle; a turn by 0 leaves the rotation as sent.
    const float angle = type == movementMessage ? f32(m, angleOffset) : 0;
    // Placed again where the message said, as the first placement was; the
    // surface alignment then settles it from there.
    placeMovement(t, c, position, turned(rotation, angle));
  }
  const std::uint32_t playfield = c.playfield;
  // Turning on the spot keeps a follow going; every other accepted action ends it.
  if (code != turnAction) c.followTarget = 0;
  action(t, c, code);

  // The move may have ended what the trade, shop and bank depend on, so each is tested again with
  // the character in its new place.
  if (client->trade && !playerTradeAvailable(zone, *client)) cancelPlayerTrade(zone, *client);
  if (client->shop) {
    const auto machine = shopMachine(zone, *client, openShopMachine(*client));
    if (!machine || !canUseShop(zone, *client, *machine)) {
      if (auto err = abortShop(zone, *client)) return err;
    }
  }
  combatOutbox outbox;
  if (client->bank && !bankAvailable(zone, *client))
    queuePacket(outbox, client, sharePacket(bankClosedPacket(client->id)));
  // The listed codes break a cast even when the position has not changed yet.
  if (!samePosition(before, c.position) || code == 1 || code == 3 || code == 5 || code == 7 || code == 13) {
    abortNano(zone, *client, now, outbox);
  }
  tracef("Character {} action={} position=[{} {} {}]", c.id, code, c.position[0], c.position[1], c.position[2]);

  // Two layers: a failed lookup is an error, an empty destination means the character stays. On a
  // crossing the queued packets go out first, and the save and relay below are skipped.
  auto destination = zoneDestination(zone, c, *client);
  if (!destination) return destination.error();
  if (*destination) {
    sendCombatUpdates(zone, outbox);
    tracef("Character {} zoning {} -> {}", client->id, playfield, (*destination)->Playfield);
    return updateUser(zone, **destination);
  }

  // Here the relayed message carries the server's position instead of the client's. The sender
  // gets a correction only when the difference survives the packing.
  if (inDungeon(zone, playfield)) {
    auto corrected = correctPosition(m, c);
    if (!corrected) return corrected.error();
    if (*corrected) queuePacket(outbox, client, sharePacket(npcMovementPacket(c, positionCorrectionAction)));
  }
  if (auto err = saveUser(zone, c)) return err;
  if (type == shortPoseMovementMessage) {
    auto scene = worldScenePackets(zone, c);
    if (!scene) return scene.error();
    for (auto& packet : *scene) queuePacket(outbox, client, sharePacket(std::move(packet)));
  }
  sendCombatUpdates(zone, outbox);
  // Relayed under the original type but with the converted body, and with the identity taken from
  // the client rather than from the received header.
  const auto relayed = messagePacket(type, characterIdentity, client->id, bytes(m).subspan(headerLength));
  relayMovement(zone, playfield, client->id, relayed);
  return {};
}

// The word at byte 16 decides: sitAction sits down, any other value stands up. The body is echoed
// unchanged to the playfield and to the sender.
error handlePosture(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  const auto found = actingPlayer(zone, client);
  if (!found || message.size() < 20) return {};
  character& c = *found;
  const movementTables t = movementTablesOf(zone);
  const wallTime now = zone.clock->wallNow();
  anchorMovement(t, c, now);
  action(t, c, getU32(message, 16) == sitAction ? sitDownAction : standUpAction);
  const auto echoed =
      messagePacket(characterActionMessage, characterIdentity, client->id, message.subspan(headerLength));
  broadcast(zone, c.playfield, client->id, echoed);
  return send(*client, echoed, now);
}

error handleCharacterReady(server& zone, const std::shared_ptr<worldClient>& client) {
  // The client that finishes loading a playfield comes here: ready, loading or not.
  const auto found = actingPlayer(zone, client, requiredState::current);
  if (!found || !client->ready) return {};
  character& c = *found;
  const wallTime now = zone.clock->wallNow();
  combatOutbox outbox;
  gameMessages forClient;  // after the ready message
  gameMessages forOthers;
  gameMessages team;  // before the ready message
  std::vector<std::uint8_t> death;
  auto append = [](gameMessages& to, gameMessages from) {
    for (auto& p : from) to.push_back(std::move(p));
  };
  // A ready report outside loading skips this block, so only the ready message itself goes out
  // again.
  if (client->loading) {
    const movementTables t = movementTablesOf(zone);
    if (!c.geometry) c.geometry = zone.geometry;
    // The collision body is dropped so that none from before the load is kept, and the movement is
    // prepared before the surface alignment works on it.
    c.body.reset();
    prepare(t, movementOf(c), c, now);
    alignSurface(t, c, true, c.position);
    append(forClient, playerMovementReplay(zone, *client, now, nullptr));
    append(forClient, playerFollowReplay(zone, *client, nullptr));
    append(forOthers, playerCombatStatPackets(zone, c));
    append(forOthers, equippedItemPackets(zone, c));
    append(forOthers, activeNanoPackets(c, now));
    if (flyingState(c)) {
      forOthers.push_back(npcMovementPacket(c, positionCorrectionAction));
      forClient.push_back(npcMovementPacket(c, positionCorrectionAction));
    }
    const gameMessages pets = petOwnerPackets(zone, c);
    forOthers.insert(forOthers.end(), pets.begin(), pets.end());
    forClient.insert(forClient.end(), pets.begin(), pets.end());
    team = teamPackets(zone, c);
    queueTeamResources(zone, outbox, c);
    if (c.health == 0) death = deathPacket(c);
  }
  // Cleared only after the block above has tested it. While it is set, each movement tick stops
  // the character's forward and backward motion and ends its follow.
  client->loading = false;

  // The arrival's messages reach each viewer in one append (a crowd's viewers
  // would otherwise take one queue operation per message each), as do the
  // client's own.
  auto ready = messagePacket(characterReadyMessage, characterIdentity, client->id);
  // The others must get the ready message ahead of the state that belongs to the arrival.
  forOthers.insert(forOthers.begin(), ready);
  broadcastAll(zone, c.playfield, client->id, forOthers);
  sendCombatUpdates(zone, outbox);
  // The client's own order is team, ready, replayed state, then death. The team resources in the
  // outbox have already been sent.
  gameMessages own = std::move(team);
  own.push_back(std::move(ready));
  append(own, std::move(forClient));
  // A character that comes in dead is shown dead, to itself and to the others.
  if (!death.empty()) {
    broadcast(zone, c.playfield, client->id, death);
    own.push_back(std::move(death));
  }
  return sendAll(*client, own, now);
}

}  // namespace qv
