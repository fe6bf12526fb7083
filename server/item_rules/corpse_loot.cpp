/*
 * Lets a player open a corpse, collect its credits and take its items, and builds the packets that
 * show the corpse and its contents. A use of the corpse pays any credits left and then opens or
 * closes the window, recorded as the corpse's id in `lootCorpse`; taking an item works only on
 * that corpse. Both steps ask canLoot at the moment they run, because the player may have moved or
 * the corpse expired since. The corpse is changed in memory before the player's inventory is saved
 * and put back if the save fails. Other clients are then told what changed.
 */
#include "item_rules/corpse_loot.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "database/item_records.hpp"
#include "database/persistence.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_packets.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/use_message.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "session/appearance.hpp"
#include "teams/teams.hpp"
#include "world/combat_outbox.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

constexpr std::uint32_t lootWindowPage = 107;
// The only destination slot takeLoot accepts; the server picks the real slot itself.
constexpr std::uint32_t lootAnySlot = 111;
// List lengths go out as (count + 1) times this, so three entries are written as 4 * 1009 = 4036
// and an empty list as 1009.
constexpr std::uint32_t lootListUnit = 1009;
// Compared with a squared distance, which saves a square root: 5 m is 25.
constexpr std::uint32_t lootReach = 25;  // squared metres
// Corpse cash above what the game data can hold pays this instead.
constexpr std::uint32_t lootCashCeiling = 100'000;
constexpr std::uint32_t lootCashFallback = 100;
constexpr std::uint32_t lootHumanoidBreeds = 6;  // breeds below this are humanoids
constexpr std::string_view uniqueLootText = "You already have this unique item...";

std::shared_ptr<character> lootCharacterOf(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second;
}

// Where the player stands now: advanced on a copy unless it follows someone.
vec3 lootPosition(const server& zone, const character& c, wallTime now) {
  if (c.followTarget != 0) return c.position;
  // A question about looting must not move the player, so the stored character keeps its old
  // position and only the copy advances.
  character copy = c;
  advanceMovement(movementTablesOf(zone), copy, now);
  return copy.position;
}

std::vector<std::uint8_t> lootActionPacket(std::uint32_t player, std::uint32_t action, std::uint32_t slot) {
  return characterActionPacket(player, {action, lootWindowPage, slot, 0, 0});
}

std::uint32_t lootWord(std::span<const std::uint8_t> m, std::size_t at) { return getU32(m, at); }

}  // namespace

// A true result also shows that the corpse's character, its corpse record and the looter all
// exist. handleLootUse and takeLoot depend on that when they dereference them without further
// checks.
bool canLoot(const server& zone, const worldClient& client, std::uint32_t npcID, wallTime now) {
  const auto npc = lootCharacterOf(zone, npcID);
  if (!npc || !npc->corpse || npc->health != 0 || !client.npcs.contains(npcID)) return false;
  const auto looter = lootCharacterOf(zone, client.id);
  if (!looter || npc->playfield != looter->playfield) return false;
  const npcCorpse& corpse = *npc->corpse;
  // With a team set, the looter must be in it; loot order 0 then admits every member, and another
  // order only the named looter. Without a team only the named looter may take anything.
  if (corpse.team != 0) {
    if (!looter->team || looter->team->id != corpse.team) return false;
    if (corpse.lootOrder != 0 && corpse.looter != looter->id) return false;
  } else if (corpse.looter != looter->id) {
    return false;
  }
  // A default time means the corpse has no expiry. At the exact moment of expiry it already counts
  // as expired.
  if (corpse.expiresAt != wallTime{} && !(now < corpse.expiresAt)) return false;
  const vec3 at = lootPosition(zone, *looter, now);
  float squared = 0;
  for (int i = 0; i < 3; ++i) {
    const float d = at[i] - npc->position[i];
    squared += d * d;
  }
  // The limit itself is allowed: an offset of 3, 0 and 4 metres gives 9 + 0 + 16 = 25 and passes.
  return squared <= float(lootReach);
}

std::vector<std::uint8_t> lootInventoryPacket(const server& zone, std::uint32_t player, const character& npc,
                                              bool open) {
  const gameContent& content = gameTables(zone);
  static const std::vector<ownedItem> none;
  const std::vector<ownedItem>& items = npc.corpse ? npc.corpse->items : none;
  // Four bytes for the length word, 32 for the eight words of each item and 16 for the four
  // closing words.
  packetWriter w(20 + 32 * items.size());
  w.u32(static_cast<std::uint32_t>((items.size() + 1) * lootListUnit));
  for (const ownedItem& item : items) {
    const auto [low, high] = templateIDs(content, item);
    // The low 16 bits of the second word carry the count, so 5 is sent as 0x30005. The mask keeps
    // a larger count from spilling into the upper half: 0x10002 is sent as 0x30002.
    for (std::uint32_t word :
         {item.Slot, 0x30000u + (item.Count & 0xFFFFu), item.Type, item.ID, low, high, item.Quality, 0u})
      w.u32(word);
  }
  for (std::uint32_t word : {corpseIdentity, npc.id, 0u, open ? 1u : 0u}) w.u32(word);
  return messagePacket(containerContentsMessage, characterIdentity, player, w.written());
}

// Gathers what a client needs to draw the corpse: position, stats, name, death animation, looks
// and the loot rights. A missing monster record or corpse record is replaced by zeros and
// defaults, so the packet can be built either way.
std::vector<std::uint8_t> corpsePacket(const server& zone, const character& npc) {
  const gameContent& content = gameTables(zone);
  const Monster* monster = content.monster(npc.monsterData);
  static const npcCorpse noCorpse;
  const npcCorpse& corpse = npc.corpse ? *npc.corpse : noCorpse;
  // The appearance word is packed: race in bits 0 and 1, breed in bits 4 to 6, sex in bits 7 and
  // 8. For example 0xA5 gives race 1, breed 2 and sex 1.
  const std::uint32_t race = npc.appearance & 3u;
  const std::uint32_t breed = (npc.appearance >> 4) & 7u;
  const std::uint32_t sex = (npc.appearance >> 7) & 3u;
  const bool humanoid = breed < lootHumanoidBreeds;

  std::uint32_t headMesh = 0;
  std::array<std::uint32_t, 5> looks{};
  // Other breeds get neither a head mesh nor look entries; their body comes from the monster's
  // mesh alone.
  if (humanoid) {
    const appearanceAssetIDs assets =
        appearanceAssets(content.PlayerAppearances, resolvedAppearance(unpackAppearance(npc.appearance)), npc.headMesh);
    headMesh = assets.headMesh;
    // Entries 0 to 4 take the body words 3, 5, 2, 1 and 4.
    looks = {assets.textures[2], assets.textures[4], assets.textures[1], assets.textures[0], assets.textures[3]};
    // The body textures are only the starting point. Items the NPC holds can replace them, in list
    // order, so the last item that sets an entry decides it.
    if (npc.inventory) {
      for (const ownedItem& item : npc.inventory->Items) {
        const Item* record = content.item(item.Template);
        if (!record) continue;
        for (const ItemSection& section : record->Sections) {
          if (section.Type != 2 || section.Subtype != 14 || !section.Functions) continue;
          for (const ItemFunction& f : *section.Functions) {
            // Argument 0 is the new look value and argument 1 the entry it replaces. Both must be
            // present as integers before they are read below.
            if (f.ID != lootLookFunction || f.Arguments.size() < 2 || !f.Arguments[0].Integer ||
                !f.Arguments[1].Integer)
              continue;
            const std::int32_t entry = *f.Arguments[1].Integer;
            // Slots outside the five look entries do not occur in the game data.
            if (entry < 0 || entry > 4) continue;
            looks[static_cast<std::size_t>(entry)] = static_cast<std::uint32_t>(*f.Arguments[0].Integer);
          }
        }
      }
    }
  }

  const std::string name = "Remains of " + npc.name;
  packetWriter w(256 + name.size());
  for (std::uint32_t word : {7u, 11u, 0u, 0u}) w.u32(word);
  for (float v : npc.position) w.f32(v);
  for (float v : npc.rotation) w.f32(v);
  for (std::uint32_t word : {npc.playfield, 0u, 0u}) w.u32(word);
  w.u16(0);
  std::vector<std::array<std::uint32_t, 2>> stats = {
      {12, 0},
      {26, 0xFFFFFFFF},
      {42, monster ? monster->Mesh : 0},
      {4, breed},
      {59, sex},
      {89, race},
      {223, humanoid ? 1u : 0u},
      {360, 100},
      {415, characterIdentity},
      {416, npc.id},
      {creditsStat, corpse.credits},
  };
  // Must come before the length is written. The list above has 11 pairs, sent as 12 * 1009 =
  // 12108; with the head mesh it is 12 pairs and 13117.
  if (humanoid) stats.push_back({64, headMesh});
  w.u32(static_cast<std::uint32_t>((stats.size() + 1) * lootListUnit));
  for (const auto& [stat, value] : stats) {
    w.u32(stat);
    w.u32(value);
  }
  // The length counts the zero byte written after the name.
  w.u32(static_cast<std::uint32_t>(name.size() + 1));
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  w.u8(0);
  const std::uint32_t deathAnimation =
      monster && !monster->DeathAnimations.empty() ? monster->DeathAnimations.front() : 0;
  for (std::uint32_t word : {2u,
                             0u,
                             1009u,
                             3u,
                             2018u,
                             corpseBlockFunction,
                             0u,
                             4u,
                             0u,
                             1u,
                             0u,
                             0u,
                             0xFFFFFFFFu,
                             corpseIdentity,
                             npc.id,
                             deathAnimation,
                             1u,
                             0u,
                             characterIdentity,
                             npc.id})
    w.u32(word);
  // For other breeds the list is still sent, with no entries, so the fields after it keep their
  // order.
  const std::size_t lookCount = humanoid ? looks.size() : 0;
  w.u32(static_cast<std::uint32_t>((lookCount + 1) * lootListUnit));
  for (std::size_t i = 0; i < lookCount; ++i) {
    for (std::uint32_t word : {std::uint32_t(i), std::uint32_t(i), looks[i], 1u}) w.u32(word);
  }
  // Zero when any member of the team may loot; otherwise the rights belong to the one character
  // named by the looter word.
  const std::uint32_t lootSide = corpse.team != 0 && corpse.lootOrder == 0 ? 0 : characterIdentity;
  for (std::uint32_t word : {0u, corpse.team, corpse.lootOrder + 3, lootSide, corpse.looter, 0u}) w.u32(word);
  return messagePacket(corpseMessage, corpseIdentity, npc.id, w.written());
}

// A message that fails the first checks is dropped without an answer. One that passes them but may
// not loot gets a refusal. Each granted use first pays out any credits still on the corpse, and
// then toggles the window.
error handleLootUse(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != useMessageLength || !client) return {};
  const std::uint32_t id = client->id;
  const auto looter = actingPlayer(zone, client);
  if (!looter || !useWordsHold(*client, message, false) || useKind(message) != corpseIdentity) return {};
  if (!takeUseSequence(*client, message)) return {};
  const std::uint32_t npcID = useTarget(message);
  const wallTime now = zone.clock->wallNow();

  if (client->trade || !canLoot(zone, *client, npcID, now))
    return send(*client, useReplyPacket(id, message, useRefused), now);
  const auto npc = lootCharacterOf(zone, npcID);
  npcCorpse& corpse = *npc->corpse;
  if (corpse.credits != 0) {
    // Exactly 100,000 is still paid in full, while 100,001 pays 100.
    const std::uint32_t amount = corpse.credits > lootCashCeiling ? lootCashFallback : corpse.credits;
    // The new balance is built on a copy, so the player's live inventory is untouched until the
    // save takes it.
    playerInventory copy = looter->inventory ? *looter->inventory : playerInventory{};
    // Credits that would pass the limit are forfeited with the corpse's cash.
    if (std::uint64_t{copy.Credits} + amount <= creditLimit) copy.Credits += amount;
    const std::uint32_t had = corpse.credits;
    // Emptied before the save: the item write stores every NPC that differs
    // from its stored copy, so the corpse's cash goes in the same transaction
    // as the new balance and a crash can never pay it twice.
    corpse.credits = 0;
    // Runs even when the credits were forfeited, because the emptied corpse still has to be
    // stored.
    if (error err = saveInventory(zone, *looter, std::move(copy))) {
      // Without this a failed save would leave the corpse empty and the player unpaid.
      corpse.credits = had;
      return err;
    }
    combatOutbox outbox;
    std::vector<std::uint8_t> body(8);
    putU32(body, 0, creditsStat);
    putU32(body, 4, 0);
    // The packet is the same for everyone, so it is built once and shared by all the queues.
    const auto emptied = sharePacket(messagePacket(characterStatMessage, corpseIdentity, npcID, body));
    for (const auto& [otherID, other] : zone.clients) {
      // Skips the looter and clients that are not ready, are still loading or do not know this
      // corpse.
      if (!other || other == client || !other->ready || other->loading || !other->npcs.contains(npcID)) continue;
      queuePacket(outbox, other, emptied);
    }
    sendCombatUpdates(zone, outbox, "Loot");
  }
  gameMessages out;
  // A client has one loot window at a time, so the window on another corpse is closed before the
  // new one opens.
  if (client->lootCorpse != 0 && client->lootCorpse != npcID) out.push_back(lootClosePacket(id, client->lootCorpse));
  // A second use of the corpse whose window is open closes it again.
  if (client->lootCorpse == npcID) {
    client->lootCorpse = 0;
    out.push_back(useReplyPacket(id, message, useAccepted));
    out.push_back(lootClosePacket(id, npcID));
  } else {
    client->lootCorpse = npcID;
    out.push_back(useReplyPacket(id, message, useAccepted));
    out.push_back(lootInventoryPacket(zone, id, *npc, true));
  }
  return sendAll(*client, out, now);
}

error handleLootClose(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != 36 || !meets(zone, client, requiredState::layout | requiredState::ready)) return {};
  const std::uint32_t id = client->id;
  if (lootWord(message, 4) != characterIdentity || lootWord(message, 8) != id ||
      lootWord(message, 16) != lootCloseAction || lootWord(message, 20) != 0 || lootWord(message, 24) != 0 ||
      lootWord(message, 28) != corpseIdentity)
    return {};
  // The close must name the corpse that is open now. A late close for an earlier corpse therefore
  // leaves the current window alone. No reply is sent in either case.
  if (client->lootCorpse != 0 && lootWord(message, 32) == client->lootCorpse) client->lootCorpse = 0;
  return {};
}

// Checks everything and prepares the new inventory before the corpse is touched, so each early
// return leaves both sides as they were. The message names the item by its slot in the corpse, and
// the corpse itself is known only from the open window.
error takeLoot(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (!client || message.size() < 36) return {};
  const std::uint32_t id = client->id;
  const std::uint32_t npcID = client->lootCorpse;
  if (npcID == 0 || lootWord(message, 24) != characterIdentity || lootWord(message, 28) != id ||
      lootWord(message, 32) != lootAnySlot)
    return {};
  const std::uint32_t slot = lootWord(message, 20);
  const wallTime now = zone.clock->wallNow();
  // The player may have walked off or the corpse expired since the window opened. The window is
  // then ended here and on the client too.
  if (!canLoot(zone, *client, npcID, now)) {
    client->lootCorpse = 0;
    return sendAll(*client, {lootActionPacket(id, refuseSlotAction, slot), lootClosePacket(id, npcID)}, now);
  }
  const auto npc = lootCharacterOf(zone, npcID);
  const auto looter = lootCharacterOf(zone, id);
  npcCorpse& corpse = *npc->corpse;
  // Matches the stored slot number, not the position in the list: the two drift apart once items
  // have been taken.
  auto taken = std::ranges::find(corpse.items, slot, &ownedItem::Slot);
  // Usually another looter was quicker. The client gets the refusal, an empty slot and the current
  // list, which bring its window up to date.
  if (taken == corpse.items.end())
    return sendAll(*client,
                   {lootActionPacket(id, refuseSlotAction, slot), lootActionPacket(id, emptySlotAction, slot),
                    lootInventoryPacket(zone, id, *npc, false)},
                   now);
  const gameContent& content = gameTables(zone);
  playerInventory copy = looter->inventory ? *looter->inventory : playerInventory{};
  ownedItem item = *taken;
  if (isUniqueItem(content, item) && carriesUnique(content, copy, item))
    return sendAll(*client,
                   {lootActionPacket(id, refuseSlotAction, slot), lootInventoryPacket(zone, id, *npc, false),
                    feedbackPacket(id, uniqueLootText)},
                   now);
  // Takes the lowest free inventory slot. If all are in use the search ends one past the last
  // slot, which the check below refuses.
  std::uint32_t destination = firstInventorySlot;
  const auto used = [&](std::uint32_t s) {
    return std::ranges::any_of(copy.Items, [&](const ownedItem& i) { return i.Slot == s; });
  };
  while (destination < firstInventorySlot + inventorySlotCount && used(destination)) ++destination;
  // A timed equipment move in progress also blocks looting.
  if (destination >= firstInventorySlot + inventorySlotCount || client->equipment)
    return sendAll(*client, {lootActionPacket(id, refuseSlotAction, slot), lootInventoryPacket(zone, id, *npc, false)},
                   now);

  item.Slot = destination;
  copy.Items.push_back(item);
  // Raises the inventory's highest id to cover both the zone's counter and this item. The zone's
  // own counter follows only after the save has worked.
  copy.LastID = std::max({copy.LastID, zone.nextItem, item.ID});
  // A looted backpack brings its contents along, read from the zone's item store. An error here
  // returns while the corpse still has the item.
  if (isPortableContainer(content, item.Type, item.Template)) {
    auto record = zone.items.find(item.ID);
    if (record != zone.items.end()) {
      auto contents = referencedItems(record->second.Slots, 0, containerSlotCount, zone.items);
      if (!contents) return contents.error();
      if (!contents->empty()) copy.Containers[item.ID] = std::move(*contents);
    }
  }
  // The whole list is kept, so a failed save restores the item at its old position.
  const std::vector<ownedItem> before = corpse.items;
  // The erase makes `taken` invalid; from here on only the copy `item` may be used.
  corpse.items.erase(corpse.items.begin() + (taken - corpse.items.begin()));
  if (error err = saveInventory(zone, *looter, std::move(copy))) {
    corpse.items = before;
    return err;
  }
  zone.nextItem = std::max(zone.nextItem, item.ID);

  for (const auto& [otherID, other] : zone.clients) {
    if (!other || other == client || !other->ready || other->loading || other->lootCorpse != npcID) continue;
    // A client that has lost the right to loot gets no new list here; its window ends at its own
    // next attempt to take something.
    if (!canLoot(zone, *other, npcID, now)) continue;
    // A failed send drops that other client and goes on, since the looter's item is already saved
    // and the move must still be confirmed.
    if (sendAll(*other,
                {lootActionPacket(other->id, emptySlotAction, slot), lootInventoryPacket(zone, other->id, *npc, false)},
                now))
      disconnect(*other);
  }
  std::vector<std::uint8_t> body(message.begin() + 16, message.end());
  // Offset 16 of the body is offset 32 of the message, where the client asked for any slot. It now
  // carries the slot chosen here.
  putU32(body, 16, destination);
  return send(*client, messagePacket(itemMoveMessage, characterIdentity, id, body), now);
}

void closeLootWindow(worldClient& client) { client.lootCorpse = 0; }

void corpsesChanged(server& zone, const std::set<std::uint32_t>& removed, const std::set<std::uint32_t>& changed,
                    combatOutbox& outbox) {
  for (const auto& [id, client] : zone.clients) {
    if (!client || client->lootCorpse == 0) continue;
    // Kept in a local because ending the window sets the client's field to 0.
    const std::uint32_t corpse = client->lootCorpse;
    // Tested first, so a corpse that is in both sets only closes its window.
    if (removed.contains(corpse)) {
      queuePacket(outbox, client, sharePacket(lootClosePacket(id, corpse)));
      closeLootWindow(*client);
    } else if (changed.contains(corpse)) {
      // If the corpse is no longer in the zone nothing is sent, and the window stays as it is.
      if (const auto npc = zone.characters.find(corpse); npc != zone.characters.end() && npc->second) {
        queuePacket(outbox, client, sharePacket(lootInventoryPacket(zone, id, *npc->second, false)));
      }
    }
  }
}

}  // namespace qv
