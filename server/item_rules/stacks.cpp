// Stacks: splitting one stack in two and joining two into one, in the
// general inventory, the bank and an open backpack, and the resending of a
// page whose view a refused request left out of step.
#include "database/identities.hpp"
#include "protocol/message_types.hpp"
#include "gamedata/load.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/description_packets.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "items/item_templates.hpp"
#include "protocol/bytes.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

// Splits and joins stacks by editing a copy of one page's item list, saving the whole inventory
// and only then echoing the request's five words as confirmation. `changeStack` picks the page
// from the message, and `pageList` maps that choice to a list, both when the copy is taken and
// when the edited list is put back. Some refusals resend the page instead: `syncStackPage` sends
// the bank or an open backpack whole and leaves the player's own slots to `syncStackSource`, which
// rebuilds them slot by slot.
constexpr std::uint32_t stackInventoryPage = 104;
constexpr std::uint32_t stackBankPage = 105;
constexpr std::uint32_t stackBackpackPage = 107;
constexpr std::uint32_t stackCountLimit = 65535;
constexpr std::uint32_t lastStackInventorySlot = firstInventorySlot + inventorySlotCount - 1;

bool stackable(const gameContent& content, const ownedItem& item) {
  return isStackableItem(content, item.Type, item.Template);
}

// The page a stack request works on: the list and its slot range.
struct stackPage {
  std::uint32_t code = stackInventoryPage;
  std::uint32_t container = 0;  // the open backpack's id on page 107
  std::uint32_t first = firstInventorySlot;
  std::uint32_t last = lastStackInventorySlot;
};

// For a backpack without an entry the lookup in `Containers` adds an empty list, so this is called
// on a working copy and not on the character's live inventory.
std::vector<ownedItem>& pageList(playerInventory& inv, const stackPage& page) {
  if (page.code == stackBankPage) return inv.Bank;
  if (page.code == stackBackpackPage) return inv.Containers[page.container];
  return inv.Items;
}

}  // namespace

// A container of 0 on any page but the bank means the player's own slots. A backpack this client
// does not have open gets no answer, since it has no view to put right.
error syncStackPage(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t page,
                    std::uint32_t container) {
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second) return {};
  const character& c = *found->second;
  const wallTime now = zone.clock->wallNow();
  if (page == stackBankPage) return send(*client, bankInventoryPacket(zone, c), now);
  if (container == 0) return syncStackSource(zone, *client, 0);
  for (const auto& [handle, open] : client->backpacks) {
    if (!open || !open->open || open->id != container) continue;
    // Stays empty when the backpack has no entry in `Containers`, so the client is still sent a
    // page, with nothing in it.
    std::span<const ownedItem> inside;
    if (c.inventory)
      if (auto contents = c.inventory->Containers.find(container); contents != c.inventory->Containers.end())
        inside = contents->second;
    return send(*client, backpackInventoryPacket(zone, client->id, container, handle, inside), now);
  }
  return {};
}

// Clears the inventory slots that hold no fixed item, then adds the stacks again one by one and
// moves each to its real slot. `kept` names the slot of one more item to redraw although it is no
// stack; 0 names none.
error syncStackSource(server& zone, worldClient& client, std::uint32_t kept) {
  const auto found = zone.characters.find(client.id);
  if (found == zone.characters.end() || !found->second || !found->second->inventory) return {};
  const character& c = *found->second;
  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  const std::vector<ownedItem>& items = c.inventory->Items;

  // Slots taken in the client's view at this point of the rebuild: first those of items left
  // alone, later also those of items added again.
  std::array<bool, inventorySlotCount> fixed{};
  const auto fixedAt = [&](std::uint32_t slot) -> bool& { return fixed[slot - firstInventorySlot]; };
  for (const ownedItem& item : items)
    if (item.Slot >= firstInventorySlot && item.Slot <= lastStackInventorySlot && item.Slot != kept &&
        !stackable(content, item))
      fixedAt(item.Slot) = true;
  for (std::uint32_t slot = firstInventorySlot; slot <= lastStackInventorySlot; ++slot) {
    if (fixedAt(slot)) continue;
    if (error err =
            send(client, characterActionPacket(client.id, {emptySlotAction, stackInventoryPage, slot, 0, 0}), now))
      return err;
  }

  // What the clearing above wiped from the view and has to be added again, lowest slot first.
  std::vector<ownedItem> shown;
  for (const ownedItem& item : items)
    if (item.Slot >= firstInventorySlot && item.Slot <= lastStackInventorySlot &&
        (stackable(content, item) || item.Slot == kept))
      shown.push_back(item);
  std::ranges::sort(shown, {}, &ownedItem::Slot);
  for (const ownedItem& item : shown) {
    // The item at `kept` may be a weapon or a backpack, which the client also knows by its
    // identity. That identity is removed before the item is added again, and an open backpack is
    // closed first, in the session as well as in the client.
    if (item.Slot == kept && (item.Type == weaponIdentity || isPortableContainer(content, item.Type, item.Template))) {
      for (auto& [handle, open] : client.backpacks) {
        if (!open || !open->open || open->id != item.ID) continue;
        open->open = false;
        if (error err = send(client, backpackClosePacket(client.id, item.ID), now)) return err;
      }
      if (error err = send(client, messagePacket(removalMessage, item.Type, item.ID), now)) return err;
    }
    if (error err = send(client, inventoryAdditionPacket(zone, c, item), now)) return err;
    // An addition names no place here, so the item is taken to land in the lowest free slot and is
    // moved on from there. With only the first slot fixed, a stack belonging in the fourth lands
    // in the second and is then moved to the fourth. The item's own slot is still free, so the
    // search ends there at the latest.
    std::uint32_t lowest = firstInventorySlot;
    while (lowest <= lastStackInventorySlot && fixedAt(lowest)) ++lowest;
    if (lowest != item.Slot)
      if (error err = send(client, itemMovePacket(client.id, lowest, item.Slot), now)) return err;
    fixedAt(item.Slot) = true;
  }
  return {};
}

// `index` is a position in the list of the page the message names, not a slot. Requests that fit
// no rule are dropped without an answer, except where the client's view needs a correction.
error changeStack(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                  std::size_t index) {
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second || !found->second->inventory) return {};
  character& c = *found->second;
  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  std::array<std::uint32_t, 5> w{};
  // The five words start at byte 16: action, page, source, argument and count. For a join the last
  // word is the target's slot, not a number of items.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = getU32(message, 16 + 4 * i);
  const std::uint32_t action = w[0], source = w[2], argument = w[3], count = w[4];

  stackPage page;
  page.code = w[1];
  std::shared_ptr<openContainer> handle;
  if (page.code == stackBankPage) {
    page.first = 0;
    page.last = bankSlotCount - 1;
  } else if (page.code == stackBackpackPage) {
    // The upper half of the source word is the backpack's handle in this session, which leads to
    // the container's id.
    auto named = client->backpacks.find(source >> 16);
    if (named == client->backpacks.end() || !named->second) return {};
    handle = named->second;
    page.container = handle->id;
    page.first = 0;
    page.last = containerSlotCount - 1;
  } else {
    // Any other page code works on the player's own slots. `w[1]` keeps the code as sent, and the
    // join below tests that one.
    page.code = stackInventoryPage;
  }

  playerInventory next = *c.inventory;
  std::vector<ownedItem> list = pageList(next, page);
  if (index >= list.size() || !stackable(content, list[index])) return {};
  ownedItem& from = list[index];

  if (action == splitStackAction) {
    // Keeping the full count splits nothing, so nothing is saved; the client's view is put right
    // instead, a backpack's by closing it.
    if (count == from.Count && argument == 0) {
      if (page.code == stackBackpackPage) {
        handle->open = false;
        return send(*client, backpackClosePacket(client->id, page.container), now);
      }
      return page.code == stackBankPage ? error{} : syncStackSource(zone, *client, 0);
    }
    // From here on `count` is at least 1 and less than the stack, so neither part can end up
    // empty.
    if (argument != 0 || count == 0 || count > from.Count)
      return syncStackPage(zone, client, page.code, page.container);
    std::optional<std::uint32_t> free;
    for (std::uint32_t slot = page.first; slot <= page.last && !free; ++slot)
      if (std::ranges::none_of(list, [&](const ownedItem& i) { return i.Slot == slot; })) free = slot;
    if (!free) return syncStackPage(zone, client, page.code, page.container);
    if (!zone.identities) return error("the world has no item identities");
    auto id = reserveItems(*zone.identities, zone.nextItem, 1);
    if (!id) return id.error();
    next.LastID = *id;
    // The old stack keeps `count` and the new one takes the rest: 100 split with a count of 30
    // leaves 30 in place and puts 70 in the free slot.
    ownedItem split{.ID = *id,
                    .Type = from.Type,
                    .Template = from.Template,
                    .Quality = from.Quality,
                    .Slot = *free,
                    .Count = static_cast<std::uint16_t>(from.Count - count),
                    .Ammo = from.Ammo};
    // Written before the `push_back`, which may move the list's storage and leave `from` dangling.
    from.Count = static_cast<std::uint16_t>(count);
    list.push_back(split);
  } else if (action == joinStackAction) {
    std::uint32_t targetSlot = count;
    if (page.code == stackBackpackPage) {
      // Both words must carry the same handle, so a join never reaches from one backpack into
      // another.
      if ((count >> 16) != (source >> 16)) return {};
      targetSlot = count & 0xFFFF;
    }
    const auto target = std::ranges::find(list, targetSlot, &ownedItem::Slot);
    // The target slot is valid but empty, so there is nothing to join; the client is corrected and
    // its stacks are redrawn.
    if (target == list.end() && page.code == stackInventoryPage && w[1] == stackInventoryPage &&
        targetSlot >= firstInventorySlot && targetSlot <= lastStackInventorySlot && argument == stackInventoryPage) {
      if (error err = sendAll(*client, equipmentCorrectionPackets(client->id, from.Slot), now)) return err;
      return syncStackSource(zone, *client, 0);
    }
    if (w[1] != argument || target == list.end() || target == list.begin() + static_cast<std::ptrdiff_t>(index))
      return {};
    if (target->Type != from.Type || target->Quality != from.Quality ||
        templateIDs(content, *target) != templateIDs(content, from))
      return {};
    // Summed in 32 bits because a count has only 16: 40,000 and 30,000 make 70,000, which would
    // wrap, so the join is refused.
    if (std::uint32_t{target->Count} + from.Count > stackCountLimit) {
      if (page.code == stackInventoryPage)
        return sendAll(*client, equipmentCorrectionPackets(client->id, target->Slot), now);
      return {};
    }
    // The stack at `index` takes the sum and stays in its slot, and the target disappears. The sum
    // is stored before the erase, which can shift the list under `from`.
    from.Count = static_cast<std::uint16_t>(from.Count + target->Count);
    list.erase(target);
  } else {
    return {};
  }

  pageList(next, page) = std::move(list);
  if (error err = saveInventory(zone, c, std::move(next))) return err;
  // Keeps the zone's item counter from falling behind the last id this inventory has used.
  zone.nextItem = std::max(zone.nextItem, c.inventory->LastID);
  return send(*client, characterActionPacket(client->id, w), now);
}

}  // namespace qv
