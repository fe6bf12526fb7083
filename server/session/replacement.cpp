/*
 * Swaps a live character for a rebuilt one and sends its player to the new place. The rebuilt
 * character first takes over what only the live one knows, then it is written to the item store,
 * and only after that write does the live character change. Applying it ends combat and trade,
 * takes the client out of the zone, transfers the character and sends the teleport and redirect
 * packets. If the transfer fails, the character is put back at its old place and its client is let
 * go. A pure inventory edit leaves this path early and keeps the client connected.
 */
#include "protocol/message_types.hpp"
#include "session/replacement.hpp"

#include "combat/fights.hpp"
#include "database/bans.hpp"
#include "database/identities.hpp"
#include "item_rules/player_trade.hpp"
#include "items/inventory.hpp"
#include "mission_rules/mission_world.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "session/inventory_edit.hpp"
#include "session/world_items.hpp"
#include "session/zone_transfer.hpp"
#include "chat_rules/chat_presence.hpp"
#include "task/log.hpp"
#include "task/text.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/teams.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/cross_zone.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/login_admissions.hpp"
#include "world/output.hpp"
#include "world/presence.hpp"
#include "world/viewers.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>

namespace qv {

namespace {

// A nano program that never travels to another playfield.
constexpr std::uint32_t placeBoundProgram = 157490;
constexpr std::uint32_t redirectOpcode = 0x3C;
constexpr std::uint32_t loopbackAddress = 0x7F000001;
// The feedback message: a line of text shown to the player.

void markReplacedPresence(server& zone, std::uint32_t id) {
  // An id of 0 and the ids from firstNPCID up are not marked. One replacement can push the same id
  // several times.
  if (zone.zone && id != 0 && id < firstNPCID) zone.zone->presenceDirty.push_back(id);
}

// The side sits in bits 9 and 10: an appearance of 0x0400 gives 2, whatever the other bits hold.
std::uint16_t sideOf(std::uint16_t appearance) { return (appearance >> 9) & 3; }

std::vector<std::uint8_t> replacedRemovalPacket(std::uint32_t player) {
  return messagePacket(removalMessage, characterIdentity, player);
}

// Announces the player to chat as online while the zone registers a client
// for it.
void announce(server& zone, const character& c) {
  // Whether chat hears online or offline depends on the client map at the moment of the call, so
  // callers choose by announcing before or after they erase the client.
  if (zone.chatService) chatWorldPresence(zone, c.id, c.name, c.browserTokenHash, zone.clients.contains(c.id));
}

std::vector<std::uint8_t> feedbackPacket(std::uint32_t player, const std::string& text) {
  // The six extra bytes are the 32-bit length and the closing 16-bit zero. The length counts the
  // text alone: "Hello" is announced as 5 in a body of 11 bytes.
  packetWriter body(text.size() + 6);
  body.u32(static_cast<std::uint32_t>(text.size()));
  body.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  body.u16(0);
  return messagePacket(feedbackMessage, characterIdentity, player, body.written());
}

}  // namespace

void stayAfterFailedTransfer(server& zone, character& live, const playerPosition& before,
                             const std::shared_ptr<worldClient>& client, const error& why) {
  // The replacement has already put the destination into the live character, so the old place is
  // restored first and then written again.
  live.playfield = before.Playfield;
  live.position = before.Position;
  live.rotation = before.Rotation;
  live.returnDoor = before.ReturnDoor;
  auto store = itemStoreOf(zone, live, live.inventory ? *live.inventory : playerInventory{});
  error stored = store ? error{} : store.error();
  if (store) {
    store->edited.push_back(live);
    stored = writeItemStore(zone, std::move(*store));
  }
  if (stored) {
    logf("Character {} stays at playfield {} but its place was not stored: {}", live.id, live.playfield, stored);
  } else {
    // Moved back only after a successful write; a failed one must not make the old place count as
    // saved.
    live.savedPosition = before;
  }
  markReplacedPresence(zone, live.id);
  // Without a client that was ready there is nobody to tell, but the place has been restored all
  // the same.
  if (!client) return;
  announce(zone, live);
  broadcast(zone, live.playfield, live.id, replacedRemovalPacket(live.id));
  (void)send(*client, feedbackPacket(live.id, "Travel failed: " + why.message() + ". Log in again to continue."),
             zone.clock->wallNow());
  // The text goes out before the connection ends.
  (void)releaseHeldRelays(*client);
  // A started writer is closed instead of cutting the connection, for the sake of the text queued
  // above.
  if (client->output->writerStarted()) {
    client->output->closeWriter();
  } else {
    disconnect(*client);
  }
}

void keepLiveState(const character& live, character& rebuilt, rebuiltFrom source) {
  // No stored record holds these: the session's connected time, the browser
  // token, the next position save, the presence on the world's running time
  // and what was last saved.
  rebuilt.connectedAt = live.connectedAt;
  rebuilt.connectedSeconds = live.connectedSeconds;
  rebuilt.savedConnectedSeconds = live.savedConnectedSeconds;
  rebuilt.browserTokenHash = live.browserTokenHash;
  rebuilt.nextPositionSave = live.nextPositionSave;
  rebuilt.presentAt = live.presentAt;
  rebuilt.savedPresentAt = live.savedPresentAt;
  rebuilt.savedProfile = live.savedProfile;
  rebuilt.savedPosition = live.savedPosition;
  rebuilt.savedVitals = live.savedVitals;
  // A record brings its own values for the fields below, so copying the live ones would overwrite
  // what was loaded.
  if (source == rebuiltFrom::record) return;
  // User data names neither the vitals nor the terminal: a change of place
  // loses no health, no resurrection shock and no regeneration.
  rebuilt.health = live.health;
  rebuilt.nano = live.nano;
  rebuilt.aggDef = live.aggDef;
  rebuilt.rechargeUntil = live.rechargeUntil;
  rebuilt.nanoRechargeUntil = live.nanoRechargeUntil;
  rebuilt.resurrectionShock = live.resurrectionShock;
  rebuilt.regenerationAt = live.regenerationAt;
  rebuilt.regenerationSeconds = live.regenerationSeconds;
  rebuilt.resurrectionTerminal = live.resurrectionTerminal;
  rebuilt.implantChangesUntil = live.implantChangesUntil;
}

void stageReplacement(server& zone, const character& live, character& replacement, itemStore& store) {
  // Preparing comes first so that the character put up for writing already has its kept effects
  // and its limited health and nano.
  prepareUser(zone, live, replacement);
  store.edited.push_back(replacement);
}

void markStored(const statContent& tables, character& replacement) {
  // Call this only once the write has succeeded: these three values are what later counts as
  // already saved.
  replacement.savedProfile = profile(tables, replacement);
  replacement.savedPosition = currentPosition(replacement);
  replacement.savedVitals = vitals(replacement);
}

error replaceLivePlayer(server& zone, character& live, character replacement, itemStore store,
                        const replacementSteps& steps) {
  // Up to the write only the replacement and the store change, so an error from staging or writing
  // leaves the live character as it was. An error from applyUser comes after the write.
  stageReplacement(zone, live, replacement, store);
  if (steps.stage) {
    if (error err = steps.stage(store, replacement)) return err;
  }
  // Read now because the store is moved away by the write.
  const std::uint32_t lastID = store.LastID;
  if (error err = writeItemStore(zone, std::move(store))) return err;
  // The counter never goes back: if it stands at 120 and the store ended at 118, it stays at 120.
  zone.nextItem = std::max(zone.nextItem, lastID);
  markStored(*zone.statTables, replacement);
  return applyUser(zone, live, replacement, steps.beforeReplace);
}

error updateUser(server& zone, const userData& user) {
  const auto found = zone.characters.find(user.ID);
  // An unknown id, an empty entry and an NPC all give the same error.
  if (found == zone.characters.end() || !found->second || found->second->npc) return error("unknown player");
  character& live = *found->second;

  character replacement = characterOf(*zone.statTables, user);
  replacement.inventory = live.inventory;
  keepLiveState(live, replacement, rebuiltFrom::userData);
  auto store = itemStoreOf(zone, live, replacement.inventory ? *replacement.inventory : playerInventory{});
  if (!store) return store.error();
  replacementSteps steps;
  // A change into a mission world places its objective in the same write.
  steps.stage = [&zone, &live](itemStore& s, const character& r) -> error {
    if (r.playfield == live.playfield) return {};
    auto mission = worldMission(zone, r.playfield);
    // A failed lookup stops the update before anything is written, while a playfield without a
    // mission just stages nothing.
    if (!mission) return mission.error();
    return *mission ? stageMissionObjective(zone, s, **mission) : error{};
  };
  return replaceLivePlayer(zone, live, std::move(replacement), std::move(*store), steps);
}

void prepareUser(server& zone, const character& live, character& replacement) {
  replacement.geometry = zone.geometry;
  replacement.skillLocks = live.skillLocks;
  replacement.activeNanos = live.activeNanos;
  // Tested against the live playfield, so a move within the same playfield keeps the program.
  if (replacement.playfield != live.playfield) {
    std::erase_if(replacement.activeNanos, [](const activeNano& n) { return n.program == placeBoundProgram; });
  }
  replacement.team = live.team;
  replacement.teamRevision = live.teamRevision;
  replacement.missions = live.missions;
  replacement.pets = live.pets;
  // An inventory edit stops here, so its nano, reservation and health are not touched by the steps
  // below.
  if (liveInventoryEdit(zone, live, replacement)) return;

  const statContent& tables = *zone.statTables;
  // Equal nano means the replacement did not set its own, so the reserved part is given back: 80
  // with 30 reserved and a maximum of 100 gives 100, not 110. The 64-bit sum cannot wrap. A nano
  // that differs is taken as it is, without the refund.
  if (replacement.nano == live.nano) {
    const std::uint64_t returned = std::uint64_t{live.nano} + live.nanoReserved;
    replacement.nano = static_cast<std::uint32_t>(std::min<std::uint64_t>(maximumNano(tables, live), returned));
  }
  replacement.nanoReserved = 0;
  // The limits are those of the replacement, whose maximum may be lower than the live one's.
  replacement.health = std::min(replacement.health, maximumHealth(tables, replacement));
  replacement.nano = std::min(replacement.nano, maximumNano(tables, replacement));
}

error applyUser(server& zone, character& live, character& replacement,
                const std::function<void(combatOutbox&)>& beforeReplace) {
  // The same test as in prepareUser. On this way beforeReplace is not called, nothing is
  // transferred and the client stays.
  if (liveInventoryEdit(zone, live, replacement)) {
    applyInventoryEdit(zone, live, replacement);
    return {};
  }
  const std::uint32_t oldPlayfield = live.playfield;
  // Must be taken before replaceUser overwrites the live character, since a failed transfer
  // returns to it.
  const playerPosition before = currentPosition(live);
  combatOutbox outbox;
  if (beforeReplace) beforeReplace(outbox);
  const std::shared_ptr<worldClient> client = replaceUser(zone, live, replacement, outbox);
  // Taken before the transfer: once it succeeds, `live` is the destination's.
  const userData moved = userDataOf(*zone.statTables, live);
  if (error err = transferPlayer(zone, live, before)) {
    // The combat updates go out on both ways, because combat has ended whether or not the transfer
    // worked.
    sendCombatUpdates(zone, outbox);
    stayAfterFailedTransfer(zone, live, before, client, err);
    return err;
  }
  sendCombatUpdates(zone, outbox);
  if (!client) return {};
  return teleportUser(zone, *client, oldPlayfield, moved);
}

// Returns the client only if it was ready, as only that one is to be teleported; otherwise null,
// even if a client was registered and has been removed.
std::shared_ptr<worldClient> replaceUser(server& zone, character& live, character& replacement, combatOutbox& outbox) {
  const std::uint32_t id = live.id;
  const std::uint16_t oldAppearance = live.appearance;
  // Combat is cancelled while the live character still holds its old state.
  cancelCombat(zone, id, outbox);
  // The reservation has been dissolved, so the saved vitals follow: a saved 70 with 30 reserved
  // becomes 100 with none when the replacement has 100.
  if (replacement.savedVitals.NanoReserved != 0 && replacement.nanoReserved == 0) {
    replacement.savedVitals.Nano = replacement.nano;
    replacement.savedVitals.NanoReserved = 0;
  }
  replacement.fighting = 0;
  replacement.nextAttack = {};
  live = replacement;
  markReplacedPresence(zone, id);

  const auto registered = zone.clients.find(id);
  // This copy of the pointer keeps the client alive after it is erased from the map below.
  const std::shared_ptr<worldClient> client = registered == zone.clients.end() ? nullptr : registered->second;
  if (client) cancelPlayerTrade(zone, *client);

  if (live.team && sideOf(oldAppearance) != sideOf(live.appearance)) {
    // Published before the messages below, so that other zones can find the new side when they
    // handle them.
    if (zone.world && zone.zone) publishPresence(*zone.zone, zone);
    for (const std::uint32_t member : live.team->members) {
      const auto mate = zone.clients.find(member);
      // Members with a ready client here get the packet through the outbox, and those whose
      // character is not in this zone get a message through the world. A member who is here but
      // still loading gets neither.
      if (mate != zone.clients.end() && mate->second && mate->second->ready && !mate->second->loading) {
        auto packet = teamSidePacket(zone, member);
        if (!packet.empty()) queuePacket(outbox, mate->second, sharePacket(std::move(packet)));
      } else if (!zone.characters.contains(member) && zone.world) {
        // A failure is only logged, so the remaining members are still told.
        if (error err = sendWorldMessage(*zone.world, member, std::make_shared<teamSideChanged>(member))) {
          logf("Team side of {}: {}", member, err);
        }
      }
    }
  }

  if (!client) {
    markReplacedPresence(zone, id);
    announce(zone, live);
    return nullptr;
  }
  const bool wasReady = client->ready;
  // Announced while the client is still registered, so chat keeps a travelling player online. A
  // client that was not ready is announced after the erase instead, and so as offline.
  if (wasReady) {
    markReplacedPresence(zone, id);
    announce(zone, live);
  }
  detachViewer(*client);
  zone.clients.erase(id);
  // The leave of a connection that is no longer current logs nothing, and a
  // browser need not come back after the redirect (a closed page, a client
  // that does not follow it): its leaving is logged here. A browser that
  // joins again logs its arrival as usual.
  if (!client->browserTokenHash.empty()) {
    logf("Player disconnected: {} (character {}) from {}", quote(live.name), id, client->remoteAddress);
  }
  if (wasReady) {
    client->ready = false;
    return client;
  }
  markReplacedPresence(zone, id);
  announce(zone, live);
  return nullptr;
}

// Returns the teleport message first and the redirect second, the order in which teleportUser
// sends them. The redirect is a bare 28-byte packet that does not go through messagePacket.
std::array<std::vector<std::uint8_t>, 2> teleportPackets(const server& zone, const userData& user) {
  packetWriter body(36);
  for (const float v : user.Position) body.f32(v);
  body.u32(1);
  body.u32(0);
  body.u32(0);
  body.u32(playfieldIdentity);
  body.u32(user.Playfield);
  body.u32(0);
  std::vector<std::uint8_t> teleport = messagePacket(teleportMessage, characterIdentity, user.ID, body.written());

  packetWriter redirect(28);
  redirect.u16(1);
  redirect.u16(1);
  redirect.u16(1);
  redirect.u16(26);
  redirect.u32(1);
  redirect.u32(0);
  redirect.u32(redirectOpcode);
  redirect.u32(loopbackAddress);
  redirect.u16(static_cast<std::uint16_t>(zone.worldPort));
  redirect.u16(0);
  return {std::move(teleport), redirect.take()};
}

error teleportUser(server& zone, worldClient& client, std::uint32_t oldPlayfield, const userData& user) {
  auto [teleport, redirect] = teleportPackets(zone, user);
  // The character has already been transferred, so a failed send undoes nothing: the connection is
  // cut, and the old playfield still learns that the player is gone.
  if (error err = send(client, teleport, zone.clock->wallNow())) {
    disconnect(client);
    broadcast(zone, oldPlayfield, user.ID, replacedRemovalPacket(user.ID));
    return err;
  }
  broadcast(zone, oldPlayfield, user.ID, replacedRemovalPacket(user.ID));
  // The reconnect is admitted once, for this character from this address,
  // like a selection on the login port; a browser stream proves itself.
  if (!client.stream && zone.loginAdmissions) zone.loginAdmissions->record(user.ID, peerIP(client.remoteAddress));
  // The held relays are released ahead of the redirect, which is the last thing queued for this
  // client here.
  error err = releaseHeldRelays(client);
  // A client without a connection cannot take the redirect and counts as closed; like any other
  // error here, that ends in a disconnect.
  if (!err) err = client.conn ? client.output->enqueue(*client.conn, redirect) : closedConnection();
  if (err) disconnect(client);
  return err;
}

}  // namespace qv
