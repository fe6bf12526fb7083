#include "session/world_session.hpp"
#include "stats/stat_ids.hpp"

#include "combat/fights.hpp"
#include "combat/nano_casts.hpp"
#include "combat/nano_persistence.hpp"
#include "database/account_queries.hpp"
#include "database/bans.hpp"
#include "database/identities.hpp"
#include "database/value_forms.hpp"
#include "items/equipment.hpp"
#include "item_rules/equipment.hpp"
#include "items/inventory.hpp"
#include "mission_rules/mission_journal.hpp"
#include "movement/follow_replay.hpp"
#include "npc_rules/pets.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/environment_packets.hpp"
#include "session/character_packets.hpp"
#include "session/envelope.hpp"
#include "session/interest.hpp"
#include "session/player_limit_client.hpp"
#include "session/interactions.hpp"
#include "session/world_items.hpp"
#include "session/world_resources.hpp"
#include "chat_rules/chat_presence.hpp"
#include "task/log.hpp"
#include "task/text.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "combat/combat_packets.hpp"
#include "world/game_clock.hpp"
#include "world/output.hpp"
#include "world/player_saves.hpp"
#include "world/simulation_checkpoint.hpp"
#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

namespace qv {

namespace {

// Characters come into view within 180 units, measured horizontally.
constexpr float viewDistanceSquared = 180.0f * 180.0f;
constexpr std::uint32_t lastEquipmentSlot = 45;
// Stats of the join's three stat messages.

// The zone publishes the player's presence after the command.
void markPresence(server& zone, std::uint32_t player) {
  if (zone.zone && player != 0 && player < firstNPCID) zone.zone->presenceDirty.push_back(player);
}

bool withinView(const character& a, const character& b) {
  const float dx = a.position[0] - b.position[0];
  const float dz = a.position[2] - b.position[2];
  return dx * dx + dz * dz <= viewDistanceSquared;
}

std::vector<std::uint8_t> removalPacket(std::uint32_t player) {
  return messagePacket(removalMessage, characterIdentity, player);
}

// The worn items' removal messages, prepared for when the client must drop
// a worn item it still shows.
void prepareWornRemoval(const server& zone, worldClient& client, const character& c) {
  for (auto& entry : client.wornRemoval) entry.clear();
  if (!c.inventory) return;
  for (const ownedItem& item : c.inventory->Items) {
    if (item.Slot < 1 || item.Slot > lastEquipmentSlot) continue;
    if (isWieldableWeapon(gameTables(zone), item)) continue;
    client.wornRemoval[item.Slot] = equipmentActionPacket(zone, c, item, removeWornAction);
  }
}

// Maximum health and nano as the client adds its own bonuses to them, and the
// attack rating.
gameMessages joinStatPackets(const server& zone, const character& c) {
  const gameContent& content = gameTables(zone);
  const statContent& stats = *zone.statTables;
  const std::int64_t health = std::int64_t{maximumHealth(stats, c)} - equipmentBonus(stats, c, maxHealthStat) -
                              nanoBonus(stats, c, maxHealthStat);
  std::int64_t nano = maximumNano(stats, c);
  if (c.inventory) {
    for (const ownedItem& item : c.inventory->Items) nano -= equipmentBonus(content, item, maxNanoStat, 0);
  }
  const std::int32_t rating = attackRating(zone, c);
  return {characterStatPacket(c.id, maxHealthStat, static_cast<std::uint32_t>(health)),
          characterStatPacket(c.id, maxNanoStat, static_cast<std::uint32_t>(nano)),
          characterStatPacket(c.id, attackRatingStat, static_cast<std::uint32_t>(rating))};
}

// The first picture of the world for a joining client, in the order the
// client expects it.
result<packedMessages> firstPicture(server& zone, worldClient& client, character& c, wallTime now) {
  std::vector<const character*> inView;
  for (const auto& [id, other] : zone.clients) {
    if (id == c.id || !other || !other->ready) continue;
    const auto seen = zone.characters.find(id);
    if (seen == zone.characters.end() || !seen->second) continue;
    const character& o = *seen->second;
    if (o.playfield == c.playfield && withinView(c, o)) inView.push_back(&o);
  }
  packedMessages out;
  // About twenty messages, some 1,300 bytes, per player in view.
  out.reserve(64 + 20 * inView.size(), 16 * 1024 + 1400 * inView.size());
  auto playfield = playerPlayfieldPacket(zone, c);
  if (!playfield) return fail(playfield.error());
  out.add(*playfield);
  out.add(characterPacket(zone, c));
  out.add(characterTitlePacket(zone, c));
  for (const character* o : inView) playerSnapshot(zone, client, *o, now, out);
  out.add(updateNPCInterest(zone, client, now));
  out.add(playerMovementReplay(zone, client, now, nullptr));
  out.add(playerFollowReplay(zone, client, nullptr));
  if (client.target) out.add(chatServerPacket(zone, client));
  out.add(fullCharacterPacket(zone, c, now));
  prepareWornRemoval(zone, client, c);
  out.add(petOwnerPackets(zone, c));
  for (const auto& mission : c.missions) {
    if (mission) out.add(missionJournalPacket(gameTables(zone), *mission, now));
  }
  out.add(activeNanoPackets(c, now));
  out.add(equippedWeaponPackets(zone, c));
  out.add(joinStatPackets(zone, c));
  out.add(combatInterest(zone, client));
  if (client.target) {
    if (error err = ensureWorldResources(zone, c.playfield)) return fail(err);
    auto scene = worldScenePackets(zone, c);
    if (!scene) return fail(scene.error());
    out.add(*scene);
  }
  out.add(gameTimePacket(c.id, currentGameSeconds(zone.clockStarted, zone.gameSeconds, now)));
  return out;
}

void resumeNanos(character& c, wallTime now) {
  for (activeNano& n : c.activeNanos) {
    if (n.expiresAt != wallTime{}) continue;
    n.expiresAt = now + n.remaining;
    if (n.ticksLeft != 0) n.nextTick = now + n.tickDelay;
  }
}

// Ends an older connection of the character; answers whether it was ready.
bool takeOver(server& zone, std::uint32_t player, combatOutbox& outbox) {
  const auto it = zone.clients.find(player);
  if (it == zone.clients.end() || !it->second) return false;
  const std::shared_ptr<worldClient> old = it->second;
  const bool wasReady = old->ready;
  endInteractions(zone, *old, interactionEnd::left);
  old->ready = false;
  cancelCombat(zone, player, outbox);
  if (old->stream) setStreamStopCode(*old->stream, streamTakenOver);
  disconnect(*old);
  return wasReady;
}

}  // namespace

error joinWorldClient(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  const auto found = zone.characters.find(player);
  if (found == zone.characters.end() || !found->second || found->second->npc) {
    return errorf("unknown world character {}", player);
  }
  // Held for the whole join: the table entry may be replaced meanwhile.
  const std::shared_ptr<character> held = found->second;
  character& c = *held;
  if (!c.browserTokenHash.empty() && client->id == 0) return error("browser character requires a browser credential");
  if (!client->browserTokenHash.empty() && client->browserTokenHash != c.browserTokenHash) {
    return error("browser credential was replaced");
  }
  // A client that gave up while its join waited its turn is not worth a picture.
  if (client->peerGone && client->peerGone()) return closedConnection();
  if (!zone.db) return databaseClosed();
  if (error err = checkGameBan(*zone.db, player, client->remoteAddress)) return err;
  client->id = player;
  if (!admit(zone.playerLimit, *client)) return serverFull();

  const wallTime now = zone.clock->wallNow();
  const std::int64_t present = worldRunningSeconds(zone);
  c.presentAt = c.savedPresentAt = present;
  // Queued with the writer's other writes and awaited once the picture is
  // built, so that their commit overlaps its building; they are stored
  // before the client sees the picture (it may go on to the chat port,
  // which checks the address).
  const std::optional<std::string_view> address =
      client->stream ? std::nullopt : std::optional<std::string_view>(client->remoteAddress);
  const reply<error> recorded = submitJoinRecords(zone, player, now, present, address);
  if (recorded.ready()) {
    if (error err = *recorded.tryGet()) return err;
  }
  combatOutbox outbox;
  const bool oldReady = takeOver(zone, player, outbox);
  if (c.nanoReserved != 0) {
    if (error err = refundNanoReservation(zone, c)) return err;
  }
  c.followTarget = 0;
  c.movement.reset();
  c.body.reset();
  if (const auto old = zone.clients.find(player); old != zone.clients.end() && old->second && old->second != client) {
    detachViewer(*old->second);
  }
  zone.clients[player] = client;
  attachViewer(zone.viewers, *client);
  markPresence(zone, player);
  if (zone.chatService) chatWorldPresence(zone, player, c.name, client->browserTokenHash, true);
  logf("Player connected: {} (character {}) from {}", quote(c.name), player, client->remoteAddress);
  if (c.connectedAt == wallTime{}) c.connectedAt = now;
  resumeNanos(c, now);
  c.sitting = false;
  const movementTables tables = movementTablesOf(zone);
  prepare(tables, movementOf(c), c, now);
  if (hasRootEffect(tables, c)) restrictMovement(tables, c);
  client->regenerationAt = now;
  client->regenerationSeconds = 0;
  client->npcs.clear();
  client->players.clear();
  endInteractions(zone, *client, interactionEnd::joined);

  auto picture = firstPicture(zone, *client, c, now);
  if (!picture) return picture.error();
  packedMessages forOthers;
  forOthers.add(characterPacket(zone, c));
  forOthers.add(characterTitlePacket(zone, c));
  sendCombatUpdates(zone, outbox);
  if (oldReady) broadcast(zone, c.playfield, player, removalPacket(player));
  if (traceEnabled()) {
    for (std::size_t i = 0; i < picture->size(); ++i) {
      tracef("World S2C: {}", hexBytes((*picture)[i]));  // the hex form is costly
    }
  }
  // The client never sees its picture before its join is stored, but the
  // zone goes on meanwhile: its output holds the picture until then.
  if (!holdOutputUntilStored(*client, recorded)) {
    if (error err = recorded.get()) return err;
  }
  // One append: empty messages are builders with nothing to say yet. The
  // joiner's writer starts on it while the others hear of the arrival.
  if (error err = sendAllNow(*client, std::move(*picture), now)) return err;
  client->ready = true;
  for (std::uint32_t seen : client->players) {
    const auto other = zone.clients.find(seen);
    if (other != zone.clients.end() && other->second) other->second->players.insert(player);
  }
  broadcastAll(zone, c.playfield, player, forOthers);
  broadcastAll(zone, c.playfield, player, petOwnerPackets(zone, c));
  return {};
}

void leaveWorldClient(server& zone, const std::shared_ptr<worldClient>& client) {
  release(zone.playerLimit, *client);
  const auto it = zone.clients.find(client->id);
  if (it == zone.clients.end() || it->second != client) return;
  const std::uint32_t player = client->id;
  const wallTime now = zone.clock->wallNow();
  const auto found = zone.characters.find(player);
  const std::shared_ptr<character> c = found == zone.characters.end() ? nullptr : found->second;
  if (c) {
    accumulateConnectedTime(*c, now);
    c->connectedAt = {};
    // Stored with the player's next save or the stop's checkpoint.
    c->presentAt = worldRunningSeconds(zone);
  }
  endInteractions(zone, *client, interactionEnd::left);
  if (c) {
    c->followTarget = 0;
    c->movement.reset();
  }
  client->ready = false;
  combatOutbox outbox;
  cancelCombat(zone, player, outbox);
  if (c) {
    if (error err = pauseActiveNanos(zone, *c, now)) logf("Saving nano durations: {}", err);
  }
  detachViewer(*client);
  zone.clients.erase(it);
  markPresence(zone, player);
  const std::string name = c ? c->name : std::string();
  if (zone.chatService) chatWorldPresence(zone, player, name, client->browserTokenHash, false);
  sendCombatUpdates(zone, outbox);
  if (c) broadcast(zone, c->playfield, player, removalPacket(player));
  logf("Player disconnected: {} (character {}) from {}", quote(name), player, client->remoteAddress);
}

}  // namespace qv
