/*
 * Builds the packets that trades send and puts offered items back into their owner's inventory.
 * restoreTradeItems copies the character's inventory, lets restoredTradeInventory rearrange the
 * copy and name what is still offered, saves the copy if its list differs, and replaces the
 * caller's map last. The live inventory is not edited in place.
 */
#include "item_rules/trade_items.hpp"

#include "item_rules/inventory_saves.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"

#include <algorithm>
#include <set>

namespace qv {

std::vector<std::uint8_t> shopTradePacket(std::uint32_t type, std::uint32_t instance, std::uint32_t action,
                                          tradeIdentity first, tradeIdentity second) {
  packetWriter w(24);
  for (std::uint32_t word : {1u, action, first[0], first[1], second[0], second[1]}) w.u32(word);
  return messagePacket(tradeMessage, type, instance, w.written());
}

std::vector<std::uint8_t> tradeCodePacket(std::uint32_t player, std::uint32_t code) {
  packetWriter w(4);
  w.u32(code);
  return messagePacket(codeNoticeMessage, characterIdentity, player, w.written());
}

std::map<std::uint32_t, ownedItem> restoredTradeInventory(const std::map<std::uint32_t, ownedItem>& items,
                                                          std::span<const std::uint32_t> keys,
                                                          playerInventory& inventory) {
  std::map<std::uint32_t, ownedItem> remaining = items;
  for (std::uint32_t key : keys) remaining.erase(key);
  std::set<std::uint32_t> offered;
  for (const auto& [key, item] : items) offered.insert(item.ID);

  std::vector<ownedItem> list;
  std::vector<ownedItem> removed;
  list.reserve(inventory.Items.size());
  // Items are matched by ID against the whole offer, released or not, so both groups take part in
  // the new slot assignment.
  for (const ownedItem& item : inventory.Items) (offered.contains(item.ID) ? removed : list).push_back(item);

  std::vector<std::uint32_t> order(keys.begin(), keys.end());
  for (const auto& [key, item] : remaining) order.push_back(key);
  for (std::uint32_t key : order) {
    auto entry = items.find(key);
    if (entry == items.end()) continue;
    auto taken = std::ranges::find_if(removed, [&](const ownedItem& i) { return i.ID == entry->second.ID; });
    if (taken == removed.end()) continue;
    // The inventory's own entry goes back, not the copy held in the offer, so its other fields
    // survive. Erasing it from `removed` makes a repeated key find nothing the second time.
    ownedItem back = *taken;
    removed.erase(taken);
    // Pushing an item into `list` before the next search keeps slots distinct: with 64, 65 and 67
    // taken, the first item gets 66 and the next 68.
    back.Slot = firstInventorySlot;
    while (std::ranges::any_of(list, [&](const ownedItem& i) { return i.Slot == back.Slot; })) ++back.Slot;
    list.push_back(back);
    if (auto kept = remaining.find(key); kept != remaining.end()) kept->second = back;
  }
  std::ranges::sort(list, {}, &ownedItem::ID);
  inventory.Items = std::move(list);
  return remaining;
}

error restoreTradeItems(server& zone, worldClient& client, std::map<std::uint32_t, ownedItem>& items,
                        std::span<const std::uint32_t> keys) {
  // An empty offer succeeds before the character lookup, even for a player who has left the zone.
  if (items.empty()) return {};
  auto found = zone.characters.find(client.id);
  if (found == zone.characters.end() || !found->second) return errorf("trade: player {} is not in the zone", client.id);
  character& c = *found->second;
  playerInventory copy = c.inventory ? *c.inventory : playerInventory{};
  auto remaining = restoredTradeInventory(items, keys, copy);
  // The conditional yields a temporary vector in both cases, kept alive by the reference. The
  // comparison below includes order, so a live list not sorted by ID also counts as changed.
  const std::vector<ownedItem>& live = c.inventory ? c.inventory->Items : std::vector<ownedItem>{};
  if (copy.Items != live)
    if (error err = saveInventory(zone, c, std::move(copy))) return err;
  items = std::move(remaining);
  return {};
}

}  // namespace qv
