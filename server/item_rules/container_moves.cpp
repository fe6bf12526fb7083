// Item moves that involve a container or the bank: into, out of and between
// backpacks, into and out of the bank, and from a backpack onto an
// equipment slot (a timed move).
#include "gamedata/load.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/timed_equipment.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "protocol/bytes.hpp"
#include "stats/stat_ids.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

constexpr std::uint32_t moveWeaponsPage = 101;
constexpr std::uint32_t moveArmorPage = 102;
constexpr std::uint32_t moveImplantsPage = 103;
constexpr std::uint32_t moveInventoryPage = 104;
constexpr std::uint32_t moveBankPage = 105;
constexpr std::uint32_t moveBackpackPage = 107;
// Bit 21 of an item's flags. It is tested only when the destination is a container, so it does not
// keep an item out of the bank.
constexpr std::uint32_t noContainerFlag = 1u << 21;
constexpr std::uint32_t unstoredWornSlot = 8;
// Inclusive, so range checks against it use <= and the last inventory slot is still a legal one.
constexpr std::uint32_t lastMoveInventorySlot = firstInventorySlot + inventorySlotCount - 1;
constexpr std::string_view uniqueRefused = "You already have this unique item...";

bool moveWithin(std::uint32_t v, std::uint32_t low, std::uint32_t high) { return v >= low && v <= high; }

// Where an item lies: the player's own slots, the bank or a container.
enum class listKind { player, bank, container };

// Fills in one owner field, chosen by the kind, and leaves the other two at their defaults. The
// final move calls it twice, for the old place and the new one.
itemPlacement placedAt(listKind kind, std::uint32_t player, std::uint32_t container, std::uint32_t slot) {
  itemPlacement p;
  if (kind == listKind::bank) p.Bank = player;
  else if (kind == listKind::container) p.Backpack = container;
  else p.Player = player;
  p.Slot = slot;
  return p;
}

}  // namespace

// Works in stages: find the source list and slot, find the item, pick the destination list and
// slot, then store a changed copy of the inventory and tell the client. The message must hold at
// least 36 bytes, since words up to offset 32 are read and bytes 16 to 35 are echoed. A request
// that is merely ignored returns an empty error, and so does a refusal whose packets were sent; a
// real error comes from sending or storing.
error moveContainerItem(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message) {
  if (!client->target) return {};
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second) return {};
  character& c = *found->second;
  // The reference `inv` taken below needs an inventory to refer to, so a character without one
  // gets an empty one first.
  if (!c.inventory) c.inventory = box<playerInventory>::of();
  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  const std::uint32_t player = client->id;
  const std::uint32_t page = getU32(message, 16);
  const std::uint32_t sourceWord = getU32(message, 20);
  const std::uint32_t destinationType = getU32(message, 24);
  const std::uint32_t destinationID = getU32(message, 28);
  const std::uint32_t requested = getU32(message, 32);
  const bool bankInvolved = page == moveBankPage || destinationType == bankIdentity;
  // The timed equipment move still under way, or null. While one is set, this function starts no
  // other move.
  const equipmentMove* pending = client->equipment.get();
  const playerInventory& inv = *c.inventory;

  const auto refuseAction = [&] {
    return send(*client, characterActionPacket(player, {refuseSlotAction, page, sourceWord, 0, 0}), now);
  };
  // A move that starts on the inventory page and leaves the bank out is answered with correction
  // packets for the slot. Everything else gets the plain refusal, which repeats the page and
  // source word as the client sent them.
  const auto refuse = [&] {
    if (page == moveInventoryPage && !bankInvolved)
      return sendAll(*client, equipmentCorrectionPackets(player, sourceWord), now);
    return refuseAction();
  };
  // Searches only the player's own slots, so a backpack lying in the bank does not count as
  // carried and nothing can be moved into or out of it.
  const auto carriedContainer = [&](std::uint32_t id) {
    return std::ranges::any_of(
        inv.Items, [&](const ownedItem& i) { return i.ID == id && isPortableContainer(content, i.Type, i.Template); });
  };
  // A container that holds nothing may have no entry in the map, because the entry is erased with
  // its last item. The static empty list lets callers keep a reference or pointer to the result in
  // that case too.
  const auto contentsOf = [&](std::uint32_t id) -> const std::vector<ownedItem>& {
    static const std::vector<ownedItem> empty;
    auto at = inv.Containers.find(id);
    return at == inv.Containers.end() ? empty : at->second;
  };
  // The map is keyed by handle, the number the client uses, so finding a container by its item id
  // takes a search. The result has to be compared with the map's end before use.
  const auto handleFor = [&](std::uint32_t id) {
    return std::ranges::find_if(client->backpacks, [&](const auto& h) { return h.second && h.second->id == id; });
  };

  // Checked before the source is looked up, so a refused bank request reveals nothing about what
  // the slot holds.
  if ((bankInvolved && !bankAvailable(zone, *client)) || (page == moveBankPage && pending)) return refuseAction();

  // The source.
  listKind sourceKind = listKind::player;
  std::uint32_t sourceContainer = 0;
  std::uint32_t sourceSlot = sourceWord;
  std::shared_ptr<openContainer> sourceHandle;
  const std::vector<ownedItem>* sourceList = &inv.Items;
  const bool wornPage = (page == moveWeaponsPage && moveWithin(sourceWord, 1, 15)) ||
                        (page == moveArmorPage && moveWithin(sourceWord, 16, 31)) ||
                        (page == moveImplantsPage && moveWithin(sourceWord, 33, 45));
  if (page == moveBankPage) {
    sourceKind = listKind::bank;
    sourceList = &inv.Bank;
  } else if (page == moveBackpackPage) {
    // The source word packs two numbers: the handle in the high 16 bits and the slot in the low
    // 16. For example 0x00020005 is slot 5 of the backpack with handle 2.
    auto handle = client->backpacks.find(sourceWord >> 16);
    // A handle can outlive the carrying of its backpack, for instance after the backpack went into
    // the bank, so the container must also be among the player's items now.
    if (handle == client->backpacks.end() || !handle->second || !carriedContainer(handle->second->id)) return {};
    sourceHandle = handle->second;
    sourceKind = listKind::container;
    sourceContainer = sourceHandle->id;
    sourceList = &contentsOf(sourceContainer);
    sourceSlot = sourceWord & 0xFFFF;
  } else if (wornPage) {
    // Equipment never goes into a container or the bank this way.
    if (pending && (pending->source == sourceWord || pending->destination == sourceWord)) return {};
    // An item really worn there is refused. If the slot is empty on the server, the client is
    // showing something stale, and the code below clears it when the target is the player's own
    // bank or a carried container with a handle.
    if (std::ranges::any_of(inv.Items, [&](const ownedItem& i) { return i.Slot == sourceWord; })) return refuseAction();
    const bool toOwnBank = destinationType == bankIdentity && destinationID == player;
    const bool toHandledContainer = destinationType == containerIdentity && carriedContainer(destinationID) &&
                                    handleFor(destinationID) != client->backpacks.end();
    if (sourceWord != unstoredWornSlot && (toOwnBank || toHandledContainer))
      return clearStaleWorn(zone, *client, page, sourceWord);
    return {};
  } else if (page != moveInventoryPage || !moveWithin(sourceWord, firstInventorySlot, lastMoveInventorySlot)) {
    return {};
  }

  const auto at = std::ranges::find(*sourceList, sourceSlot, &ownedItem::Slot);
  if (at == sourceList->end()) {
    // The client shows an item the server does not have.
    if (page == moveInventoryPage) {
      if (pending && (pending->source == sourceWord || pending->destination == sourceWord)) return {};
      // The refusal ends the client's attempted move, and the second packet then tells it that the
      // slot is empty.
      if (error err = refuseAction()) return err;
      return send(*client, characterActionPacket(player, {emptySlotAction, moveInventoryPage, sourceWord, 0, 0}), now);
    }
    if (page == moveBankPage && sourceWord < bankSlotCount) {
      if (error err = refuseAction()) return err;
      return send(*client, bankInventoryPacket(zone, c), now);
    }
    if (page == moveBackpackPage && sourceSlot < containerSlotCount) {
      if (error err = refuseAction()) return err;
      // The list is sent again only for an open backpack; for a closed one the refusal is the
      // whole answer.
      if (!sourceHandle->open) return {};
      return send(*client,
                  backpackInventoryPacket(zone, player, sourceContainer, sourceWord >> 16, contentsOf(sourceContainer)),
                  now);
    }
    return {};
  }
  // A copy, because the item is still read after the new inventory has been handed over for
  // storing.
  const ownedItem item = *at;

  if (page == moveBackpackPage && !sourceHandle->open) return refuse();
  if (pending) {
    // A repeat of the move already under way is ignored quietly, while a request for another item
    // is refused. For a backpack both the container and the item id must match, since the pending
    // move records the two.
    if (page == moveBackpackPage)
      return pending->sourceBag != sourceContainer || pending->itemID != item.ID ? refuseAction() : error{};
    return pending->itemID != item.ID ? sendAll(*client, equipmentCorrectionPackets(player, sourceWord), now) : error{};
  }
  const Item* nearest = templateDefinition(content, item);
  if (bankInvolved && recordStat(nearest, timeExistStat) != 0) return refuseAction();
  // Only a withdrawal can bring a second copy of a unique item to a player who already carries
  // one, so the test is limited to the bank page.
  if (page == moveBankPage && isUniqueItem(content, item) && carriesUnique(content, inv, item)) {
    if (error err = refuseAction()) return err;
    return send(*client, feedbackPacket(player, uniqueRefused), now);
  }

  // From a backpack onto an equipment slot: a timed move.
  if (page == moveBackpackPage && destinationType == characterIdentity && destinationID == player &&
      requested < firstInventorySlot) {
    ownedItem moving = item;
    // The checks see the whole source word, handle included, as the item's slot. The same value is
    // recorded as the source of the pending move.
    moving.Slot = sourceWord;
    // This route does not swap: the equipment slot must be empty, which is why replacedID is 0
    // below.
    const bool free = std::ranges::none_of(inv.Items, [&](const ownedItem& i) { return i.Slot == requested; });
    if (!free || !canMoveEquipment(zone, c, moving, requested, now) || equipmentBlocked(zone, c, moving, now))
      return refuse();
    // Nothing changes place yet. The item stays in the backpack, and only the wish and the time at
    // which it is due are recorded.
    client->equipment = box<equipmentMove>::of(equipmentMove{.itemID = item.ID,
                                                             .source = sourceWord,
                                                             .destination = requested,
                                                             .requestedSlot = requested,
                                                             .replacedID = 0,
                                                             .sourceBag = sourceContainer,
                                                             .readyAt = now + equipDelay(content, item)});
    return {};
  }

  // The destination.
  listKind destinationKind = listKind::player;
  const std::vector<ownedItem>* destinationList = &inv.Items;
  std::uint32_t first = firstInventorySlot, last = lastMoveInventorySlot;
  // When true, the slot the client asked for is ignored and the lowest free one is used. Only a
  // move from a backpack into the inventory keeps the requested slot.
  bool automatic = false;
  if (destinationType == containerIdentity) {
    // The flags come from the item's own template, not from the nearest definition used for the
    // bank check above.
    const Item* own = content.item(item.Template);
    const std::uint32_t flags = static_cast<std::uint32_t>(recordStat(own, flagsStat));
    const std::vector<ownedItem>& inside = contentsOf(destinationID);
    // Refuses a move within the same backpack, a container inside a container, and a unique item
    // whose template is already inside. The destination must also be carried and have a handle.
    if ((sourceKind == listKind::container && destinationID == sourceContainer) || !carriedContainer(destinationID) ||
        handleFor(destinationID) == client->backpacks.end() || item.Type == containerIdentity ||
        (flags & noContainerFlag) != 0 || recordStat(own, timeExistStat) != 0 ||
        ((flags & itemUniqueFlag) != 0 &&
         std::ranges::any_of(inside, [&](const ownedItem& i) { return i.Template == item.Template; })))
      return refuse();
    destinationKind = listKind::container;
    destinationList = &inside;
    first = 0;
    last = containerSlotCount - 1;
    automatic = true;
  } else if (destinationType == bankIdentity) {
    if (destinationID != player || sourceKind == listKind::bank) return refuse();
    destinationKind = listKind::bank;
    destinationList = &inv.Bank;
    first = 0;
    last = bankSlotCount - 1;
    automatic = true;
  } else {
    // Moves from one of the player's own slots to another are refused here. Equipment slots from a
    // backpack were dealt with above, so what remains is the inventory range.
    if (destinationType != characterIdentity || destinationID != player || sourceKind == listKind::player)
      return refuse();
    automatic = sourceKind == listKind::bank;
  }
  const auto taken = [&](std::uint32_t slot) {
    return std::ranges::any_of(*destinationList, [&](const ownedItem& i) { return i.Slot == slot; });
  };
  std::uint32_t slot = requested;
  if (automatic) {
    // With slots 0 and 1 taken the search stops at 2. In a full list it ends at last + 1, which
    // the range check below turns into a refusal.
    slot = first;
    while (slot <= last && taken(slot)) ++slot;
  }
  if (!moveWithin(slot, first, last) || taken(slot)) return refuse();

  // The new inventory and the one stored move.
  playerInventory next = inv;
  const auto listOf = [&](listKind kind, std::uint32_t container) -> std::vector<ownedItem>& {
    if (kind == listKind::bank) return next.Bank;
    // The subscript creates the list when the destination container was empty until now.
    if (kind == listKind::container) return next.Containers[container];
    return next.Items;
  };
  std::vector<ownedItem>& from = listOf(sourceKind, sourceContainer);
  std::erase_if(from, [&](const ownedItem& i) { return i.ID == item.ID && i.Slot == sourceSlot; });
  // Keeps empty lists out of the map. The erase also ends the life of the list `from` refers to,
  // so `from` must not be used after this line.
  if (sourceKind == listKind::container && from.empty()) next.Containers.erase(sourceContainer);
  ownedItem placed = item;
  placed.Slot = slot;
  listOf(destinationKind, destinationID).push_back(placed);
  // Comes before any reply: if storing fails, the client is never told that the item moved.
  if (error err = moveInventoryItem(zone, c, item.ID, std::move(next),
                                    placedAt(sourceKind, player, sourceContainer, sourceSlot),
                                    placedAt(destinationKind, player, destinationID, slot)))
    return err;

  std::vector<std::uint8_t> echo(message.begin() + 16, message.begin() + 36);
  // Offset 16 of the echo is offset 32 of the message, the requested slot. It is replaced by the
  // slot really used, so a request that was placed in slot 2 comes back with 2.
  putU32(echo, 16, slot);
  if (error err = send(*client, messagePacket(itemMoveMessage, characterIdentity, player, echo), now)) return err;
  if (destinationKind == listKind::bank && isPortableContainer(content, item.Type, item.Template)) {
    // A backpack that went into the bank can no longer be used from its window. Its handles stay
    // in the map but are marked closed, and the client is told for each one that was open.
    for (auto& [handle, open] : client->backpacks) {
      if (!open || open->id != item.ID || !open->open) continue;
      open->open = false;
      if (error err = send(*client, backpackClosePacket(player, item.ID), now)) return err;
    }
  }
  return {};
}

}  // namespace qv
