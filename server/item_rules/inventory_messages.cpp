/*
 * Turns the client's item move, drop and character action messages into an inventory change, a
 * hand-off to a more specific handler, or packets that correct the client's view.
 * `handleInventory` is the entry point: it reads nine words, ends an open trade or shop, then
 * works through drops, containers and bank, a pending equipment change, and last plain moves,
 * stacks and deletes. The order matters, because later branches rely on what earlier ones ruled
 * out. Changes made here go into a copy of the inventory and are saved before the client is told.
 */
#include "item_rules/inventory_messages.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/threat.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/timed_equipment.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/packet_reader.hpp"
#include "item_rules/player_trade.hpp"
#include "session/world_items.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

// Nine 32-bit words.
constexpr std::size_t inventoryMessageLength = 36;
constexpr std::uint32_t weaponsPage = 101;
constexpr std::uint32_t armorPage = 102;
constexpr std::uint32_t implantsPage = 103;
constexpr std::uint32_t inventoryPage = 104;
constexpr std::uint32_t bankPage = 105;
constexpr std::uint32_t reclaimPage = 106;
constexpr std::uint32_t backpackPage = 107;
constexpr std::uint32_t anyFreeSlot = 111;
// `within` includes both ends, hence the minus one.
constexpr std::uint32_t lastInventorySlot = firstInventorySlot + inventorySlotCount - 1;
constexpr std::uint32_t lastContainerSlot = containerSlotCount - 1;
constexpr std::string_view dropRefused = "You are not able to drop this item.";

bool within(std::uint32_t v, std::uint32_t low, std::uint32_t high) { return v >= low && v <= high; }

// The result is a position and not a pointer, so it can be applied to a copy of the list as well.
// It holds only while the list keeps its order.
std::optional<std::size_t> slotIndex(const std::vector<ownedItem>& items, std::uint32_t slot) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].Slot == slot) return i;
  return std::nullopt;
}

// The page a slot of `Items` belongs to; 0 for a slot no page shows.
std::uint32_t pageOf(std::uint32_t slot) {
  if (slot >= firstInventorySlot) return inventoryPage;
  if (within(slot, 1, 15)) return weaponsPage;
  if (within(slot, 16, 31)) return armorPage;
  if (within(slot, 33, 45)) return implantsPage;
  return 0;
}

error sendAllOf(worldClient& client, const gameMessages& messages, wallTime now) {
  // Stops at the first failed send; the messages before it have already gone out.
  for (const auto& m : messages)
    if (error err = send(client, m, now)) return err;
  return {};
}

}  // namespace

std::vector<std::uint8_t> feedbackPacket(std::uint32_t player, std::string_view text) {
  // Four bytes of length, the text and two closing zero bytes. A text of 3 characters makes 9
  // bytes, and the length word says 3.
  packetWriter w(6 + text.size());
  w.u32(static_cast<std::uint32_t>(text.size()));
  w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  w.u16(0);
  return messagePacket(feedbackMessage, characterIdentity, player, w.written());
}

bool acceptsDeleteTemplates(const gameContent& content, const ownedItem& item, std::uint32_t low, std::uint32_t high) {
  // Two zeros mean the client named no templates, which is accepted. Otherwise both must match the
  // item, so an outdated view does not delete whatever lies in the slot now.
  if (low == 0 && high == 0) return true;
  const auto pair = templateIDs(content, item);
  return pair[0] == low && pair[1] == high;
}

error sendItemDeletion(server& zone, worldClient& client, std::span<const std::uint8_t> message,
                       std::span<const ownedItem> deleted) {
  const wallTime now = zone.clock->wallNow();
  std::array<std::uint32_t, 5> echo{};
  // Bytes 16 to 35 hold the action code and its four arguments, so the client gets its own request
  // back. The message must be at least 36 bytes long.
  for (std::size_t i = 0; i < echo.size(); ++i) echo[i] = getU32(message, 16 + 4 * i);
  if (error err = send(client, characterActionPacket(client.id, echo), now)) return err;
  const gameContent& content = gameTables(zone);
  // Each deleted weapon needs a removal of its own, including those that were inside a deleted
  // container.
  for (const ownedItem& item : deleted) {
    if (!isWieldableWeapon(content, item)) continue;
    if (error err = send(client, messagePacket(removalMessage, item.Type, item.ID), now)) return err;
  }
  return {};
}

// Clears a worn item that the client shows but the server does not have. The move is refused
// first, then the item's removal message goes out, then the slot is emptied.
error clearStaleWorn(server& zone, worldClient& client, std::uint32_t page, std::uint32_t slot) {
  const wallTime now = zone.clock->wallNow();
  if (error err = send(client, characterActionPacket(client.id, {refuseSlotAction, page, slot, 0, 0}), now)) return err;
  std::vector<std::uint8_t> removal;
  if (slot == weaponHandSlot) {
    removal = weaponUnequipPacket(client.id);
  } else if (slot < client.wornRemoval.size()) {
    // Other slots use the removal message kept for this client, if there is one.
    removal = std::move(client.wornRemoval[slot]);
  }
  // Cleared explicitly because a moved-from vector has no guaranteed content, and so the same
  // removal is not sent twice. The weapon hand's entry is dropped here too.
  if (slot < client.wornRemoval.size()) client.wornRemoval[slot].clear();
  if (!removal.empty())
    if (error err = send(client, removal, now)) return err;
  if (error err = send(client, characterActionPacket(client.id, {emptySlotAction, page, slot, 0, 0}), now)) return err;
  // The stat values are resent only when a removal was sent.
  return removal.empty() ? error{} : sendEquipmentResources(zone, client);
}

error sendEquipmentResources(server& zone, worldClient& client) {
  auto found = zone.characters.find(client.id);
  if (found == zone.characters.end() || !found->second) return {};
  const character& c = *found->second;
  const statContent& t = *zone.statTables;
  // The maximum is sent without what equipment and nanos add: 1000 with bonuses of 150 and 50 goes
  // out as 800. The 64-bit start keeps the subtraction from overflowing.
  const std::int64_t health =
      std::int64_t{maximumHealth(t, c)} - equipmentBonus(t, c, maxHealthStat) - nanoBonus(t, c, maxHealthStat);
  // Here only the items' bonus is taken off, and that needs an inventory to read.
  std::int64_t nano = maximumNano(t, c);
  if (c.inventory) nano -= itemsBonus(gameTables(zone), c.inventory->Items, maxNanoStat);
  return sendAllOf(client,
                   {characterStatPacket(c.id, maxHealthStat, static_cast<std::uint32_t>(health)),
                    characterStatPacket(c.id, maxNanoStat, static_cast<std::uint32_t>(nano)),
                    characterStatPacket(c.id, attackRatingStat, static_cast<std::uint32_t>(attackRating(zone, c))),
                    healthSnapshotPacket(c), characterStatPacket(c.id, nanoStat, c.nano)},
                   zone.clock->wallNow());
}

error handleInventory(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  // Only a wrong length is reported as an error at this point. Later, a message that does not fit
  // the current state is ignored or corrected, so an empty result does not mean that something
  // changed.
  if (message.size() != inventoryMessageLength) return error("invalid inventory message length");
  // In a move, words 4 and 5 are the source page and slot, 6 and 7 the owner of the destination
  // and 8 its slot. In an action, word 4 is the code, 5 and 6 are the page and slot, and 7 and 8
  // depend on the code.
  std::array<std::uint32_t, 9> w{};
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = getU32(message, 4 * i);
  const bool move = w[0] == itemMoveMessage;
  const bool drop = w[0] == itemDropMessage;
  const bool action = w[0] == characterActionMessage;

  // This leaves before the sender checks below, so `takeReclaim` cannot count on them having run.
  if (move && w[4] == reclaimPage) return takeReclaim(zone, client, message);

  const auto found = actingPlayer(zone, client);
  if (!found) return {};
  if (w[1] != characterIdentity || w[2] != client->id) return {};
  character& c = *found;
  const wallTime now = zone.clock->wallNow();
  const gameContent& content = gameTables(zone);
  const auto refuse = [&](std::uint32_t page, std::uint32_t slot) {
    return send(*client, characterActionPacket(client->id, {refuseSlotAction, page, slot, 0, 0}), now);
  };

  // Placed ahead of the trade and shop blocks, so taking a world item ends neither of them here.
  if (move && w[4] == plainItemIdentity) return takeWorldItem(zone, client, message);

  // An open trade is ended and the request itself is not carried out; what follows only sets the
  // client's view right.
  if (client->trade) {
    if (error err = abortPlayerTrade(zone, *client)) return err;
    if (action && w[4] == splitStackAction) {
      // A backpack reference holds the handle in its upper 16 bits and the slot in its lower 16:
      // 0x00030005 is slot 5 of handle 3.
      const std::uint32_t handle = w[6] >> 16;
      auto open = client->backpacks.find(handle);
      if (w[5] == backpackPage && (w[6] & 0xFFFF) < containerSlotCount && open != client->backpacks.end() &&
          open->second) {
        // The backpack is only marked closed; its handle stays in the map.
        open->second->open = false;
        return send(*client, backpackClosePacket(client->id, open->second->id), now);
      }
      return syncStackSource(zone, *client, 0);
    }
    if (move || drop) return refuse(w[4], w[5]);
    return {};
  }
  // Unlike a trade, a closed shop does not use up the message, which goes on below.
  if (client->shop)
    if (error err = abortShop(zone, *client)) return err;

  // A character without an inventory gets an empty one, so the code below can refer to it without
  // null checks.
  if (!c.inventory) c.inventory = box<playerInventory>::of();
  // This refers to the current list, so read `c.inventory` again after a save, as the delete
  // branch does.
  const std::vector<ownedItem>& items = c.inventory->Items;
  // Null when no equipment change is waiting to finish.
  const equipmentMove* pending = client->equipment.get();

  // A split of an item that cannot stack is answered before the pending change is looked at, so
  // the answer is the same in both states.
  if (action && w[4] == splitStackAction && w[5] == inventoryPage &&
      within(w[6], firstInventorySlot, lastInventorySlot)) {
    auto at = slotIndex(items, w[6]);
    if (at && !isStackableItem(content, items[*at].Type, items[*at].Template))
      return syncStackSource(zone, *client, w[6]);
  }

  // No drop is carried out. The branch puts the item back in the client's view and then explains
  // with a text.
  if (drop) {
    if (w[4] == inventoryPage) {
      const std::uint32_t slot = w[5];
      if (!within(slot, firstInventorySlot, lastInventorySlot)) return {};
      auto at = slotIndex(items, slot);
      // A slot or item that belongs to the pending change is left alone, without packets or text.
      if (pending &&
          (pending->source == slot || pending->destination == slot || (at && items[*at].ID == pending->itemID)))
        return {};
      // With nothing in the slot on the server, the client is told to empty it; a real item is
      // moved away and back.
      if (!at) {
        if (error err = refuse(inventoryPage, slot)) return err;
        if (error err =
                send(*client, characterActionPacket(client->id, {emptySlotAction, inventoryPage, slot, 0, 0}), now))
          return err;
      } else if (error err = sendAllOf(*client, equipmentCorrectionPackets(client->id, slot), now)) {
        return err;
      }
    } else if (w[4] == backpackPage) {
      const std::uint32_t slot = w[5] & 0xFFFF;
      auto handle = client->backpacks.find(w[5] >> 16);
      if (handle == client->backpacks.end() || !handle->second || slot > lastContainerSlot) return {};
      const std::uint32_t container = handle->second->id;
      // A known handle is not enough: the container must still be among the character's own items.
      const bool carried = std::ranges::any_of(items, [&](const ownedItem& i) {
        return i.ID == container && isPortableContainer(content, i.Type, i.Template);
      });
      if (!carried || (pending && pending->sourceBag == container && pending->source == w[5])) return {};
      if (error err = refuse(backpackPage, w[5])) return err;
      const auto contents = c.inventory->Containers.find(container);
      const std::span<const ownedItem> inside =
          contents == c.inventory->Containers.end() ? std::span<const ownedItem>() : contents->second;
      // The client showed an item in a slot that is empty on the server, so an open backpack is
      // sent again in full.
      if (handle->second->open && std::ranges::none_of(inside, [&](const ownedItem& i) { return i.Slot == slot; }))
        if (error err = send(*client, backpackInventoryPacket(zone, client->id, container, w[5] >> 16, inside), now))
          return err;
    } else {
      return {};
    }
    return send(*client, feedbackPacket(client->id, dropRefused), now);
  }

  // An upper half of 0 is no backpack handle; a move like that goes on to `takeLoot` further down.
  if (action && w[5] == backpackPage && (w[6] >> 16) != 0) return handleBackpackAction(zone, client, message);
  if (action && w[5] == bankPage) return handleBankAction(zone, client, message);
  if (move && (w[4] == bankPage || w[6] == bankIdentity || w[6] == containerIdentity ||
               (w[4] == backpackPage && (w[5] >> 16) != 0)))
    return moveContainerItem(zone, client, message);

  // Meaningful for a move only, since word 6 of an action is a slot.
  const bool toPlayer = w[6] == characterIdentity && w[7] == client->id;
  // During a pending change, looting still works, splits and joins are only corrected and other
  // actions are dropped. Moves between the character's own pages pass through to be bounced back
  // below.
  if (pending) {
    if (move && w[4] == backpackPage) return takeLoot(zone, client, message);
    if (action && w[4] == splitStackAction) return syncStackSource(zone, *client, 0);
    if (action && w[4] == joinStackAction && w[5] == inventoryPage && w[7] == inventoryPage) {
      const std::uint32_t target = w[8];
      auto at = slotIndex(items, target);
      if (within(target, firstInventorySlot, lastInventorySlot) && at &&
          isStackableItem(content, items[*at].Type, items[*at].Template) && items[*at].ID != pending->itemID) {
        // Three slots are excluded, so the search ends at 67 at the latest. With target 64 and a
        // pending source of 65 it picks 66.
        std::uint32_t spare = firstInventorySlot;
        while (spare == target || spare == pending->source || spare == pending->destination) ++spare;
        return sendAllOf(*client,
                         {itemMovePacket(client->id, target, spare), itemMovePacket(client->id, spare, target)}, now);
      }
      return {};
    }
    if (action) return {};
    if (!toPlayer || !within(w[4], weaponsPage, inventoryPage)) return {};
  }

  // An action has its page and slot one word later, because its code takes word 4.
  const std::uint32_t page = move ? w[4] : w[5];
  const std::uint32_t slot = move ? w[5] : w[6];
  const std::uint32_t destination = w[8];
  if (move && page == backpackPage) return takeLoot(zone, client, message);

  const std::optional<std::size_t> index = slotIndex(items, slot);
  const bool generalSlot = page == inventoryPage && within(slot, firstInventorySlot, lastInventorySlot);
  if (action && w[4] == splitStackAction && generalSlot && !index) return syncStackSource(zone, *client, 0);
  // The client joined a stack the server does not have. The target stack is shown afresh, then the
  // source is synchronised.
  if (action && w[4] == joinStackAction && generalSlot && !index && w[7] == inventoryPage) {
    auto target = slotIndex(items, destination);
    if (within(destination, firstInventorySlot, lastInventorySlot) && target &&
        isStackableItem(content, items[*target].Type, items[*target].Template)) {
      if (error err = sendAllOf(*client, equipmentCorrectionPackets(client->id, destination), now)) return err;
      return syncStackSource(zone, *client, 0);
    }
  }

  if (!index) {
    // The client shows an item the server does not have.
    if (!move || !toPlayer) return {};
    if (pending && (pending->source == slot || pending->destination == slot)) return {};
    const bool toInventory = destination == anyFreeSlot || within(destination, firstInventorySlot, lastInventorySlot);
    // An item that exists only in the client's inventory is refused and its slot emptied, whether
    // it was headed for a worn slot or another inventory slot.
    if (generalSlot && ((within(destination, 1, 45) && destination != 32) ||
                        within(destination, firstInventorySlot, lastInventorySlot))) {
      if (error err = refuse(inventoryPage, slot)) return err;
      return send(*client, characterActionPacket(client->id, {emptySlotAction, inventoryPage, slot, 0, 0}), now);
    }
    if (!toInventory) return {};
    // The page and slot have to agree before a worn slot is cleared, and only a move toward the
    // inventory gets this far.
    const bool worn = (page == weaponsPage && within(slot, 1, 15) && slot != 8) ||
                      (page == armorPage && within(slot, 16, 31)) || (page == implantsPage && within(slot, 33, 45));
    return worn ? clearStaleWorn(zone, *client, page, slot) : error{};
  }

  // The page the client named must be the one the slot belongs to: slot 20 sent with page 104 is
  // ignored.
  if (pageOf(slot) != page) return {};
  // A copy, because it is still needed after the inventory has been replaced.
  const ownedItem item = items[*index];
  // The item being changed gets no answer; any other is put back where it was.
  if (pending) {
    if (item.ID == pending->itemID) return {};
    return sendAllOf(*client, equipmentCorrectionPackets(client->id, slot), now);
  }
  // If either end is a worn slot, the move becomes an equipment change with its own rules.
  if (move && (slot < firstInventorySlot || destination < firstInventorySlot))
    return toPlayer ? beginEquipment(zone, *client, *index, destination) : error{};
  if (action && slot < firstInventorySlot) return {};
  if (action && (w[4] == splitStackAction || w[4] == joinStackAction))
    return changeStack(zone, client, message, *index);

  if (move) {
    // An occupied destination is ignored; this path does not swap items.
    if (!toPlayer || !within(destination, firstInventorySlot, lastInventorySlot) || slotIndex(items, destination))
      return {};
    playerInventory next = *c.inventory;
    next.Items[*index].Slot = destination;
    // Both placements name the same player, as only the slot changes.
    itemPlacement from, to;
    from.Player = to.Player = c.id;
    from.Slot = slot;
    to.Slot = destination;
    if (error err = moveInventoryItem(zone, c, item.ID, std::move(next), from, to)) return err;
    // The confirmation repeats the client's own words from byte 16 on.
    return send(*client, messagePacket(itemMoveMessage, characterIdentity, client->id, message.subspan(16)), now);
  }

  if (action && w[4] == emptySlotAction && acceptsDeleteTemplates(content, item, w[7], w[8])) {
    playerInventory next = *c.inventory;
    next.Items.erase(next.Items.begin() + static_cast<std::ptrdiff_t>(*index));
    std::vector<ownedItem> deleted{item};
    // The contents are kept apart under the container's id, so they must go with it or they would
    // stay behind without an owner.
    if (isPortableContainer(content, item.Type, item.Template)) {
      if (auto contents = next.Containers.find(item.ID); contents != next.Containers.end()) {
        deleted.insert(deleted.end(), contents->second.begin(), contents->second.end());
        next.Containers.erase(contents);
      }
    }
    if (error err = saveInventory(zone, c, std::move(next))) return err;
    // Closed containers are collected first and announced after the loop, so a failed send cannot
    // leave the handle map half cleaned.
    std::vector<std::uint32_t> closed;
    // Drops each handle whose container is no longer among the items. Erasing returns the next
    // position, so the iterator moves on by itself only when an entry is kept.
    for (auto it = client->backpacks.begin(); it != client->backpacks.end();) {
      const std::uint32_t container = it->second ? it->second->id : 0;
      if (std::ranges::any_of(c.inventory->Items, [&](const ownedItem& i) { return i.ID == container; })) {
        ++it;
        continue;
      }
      if (it->second && it->second->open) closed.push_back(container);
      it = client->backpacks.erase(it);
    }
    for (std::uint32_t container : closed)
      if (error err = send(*client, backpackClosePacket(client->id, container), now)) return err;
    // The echo of the delete goes last, after the windows of lost containers are closed.
    return sendItemDeletion(zone, *client, message, deleted);
  }
  return {};
}

}  // namespace qv
