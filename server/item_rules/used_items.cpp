/*
 * Finds the item a use message points at and later takes it out of the inventory. usedItemAt
 * returns a copy together with its backpack's id, and takeUsedItem uses those two to find the live
 * entry again. The index is therefore not needed after the lookup, and changes to the list in
 * between do no harm to the match.
 */
#include "item_rules/used_items.hpp"

#include "item_rules/item_routes.hpp"
#include "item_rules/use_message.hpp"

#include <algorithm>

namespace qv {

std::optional<usedItem> usedItemAt(const worldClient& client, const playerInventory& inventory,
                                   std::span<const std::uint8_t> message, std::size_t index) {
  usedItem used;
  const std::vector<ownedItem>* list = &inventory.Items;
  if (useKind(message) == useOfBackpackSlot) {
    // The handle is the upper half of the target word: 0x00050002 looks up handle 5.
    const auto handle = client.backpacks.find(useTarget(message) >> 16);
    if (handle == client.backpacks.end() || !handle->second) return std::nullopt;
    used.backpack = handle->second->id;
    const auto contents = inventory.Containers.find(used.backpack);
    if (contents == inventory.Containers.end()) return std::nullopt;
    list = &contents->second;
  }
  if (index >= list->size()) return std::nullopt;
  used.item = (*list)[index];
  return used;
}

bool usableFromPlace(const usedItem& used) {
  return used.backpack != 0 ||
         (used.item.Slot >= firstInventorySlot && used.item.Slot < firstInventorySlot + inventorySlotCount);
}

bool uploadSectionsShaped(const Item& record) {
  return std::ranges::all_of(record.Sections, [](const ItemSection& s) {
    // A type 22 section without actions falls through to the second test and fails there. An empty
    // action list passes, and so does a record without sections.
    if (s.Type == 22 && s.Actions)
      return std::ranges::all_of(*s.Actions, [](const ItemAction& a) { return a.Type == 3; });
    return s.Type == 2 && s.Subtype == 0 && s.Functions.has_value();
  });
}

void takeUsedItem(playerInventory& inventory, const usedItem& used, bool whole) {
  auto contents = inventory.Containers.end();
  std::vector<ownedItem>* list = &inventory.Items;
  if (used.backpack != 0) {
    contents = inventory.Containers.find(used.backpack);
    if (contents == inventory.Containers.end()) return;
    list = &contents->second;
  }
  const auto at = std::ranges::find(*list, used.item.ID, &ownedItem::ID);
  if (at == list->end()) return;
  if (whole || at->Count <= 1) list->erase(at);
  else --at->Count;
  // For the general list `contents` is still the end iterator, so no container is touched. This
  // runs last because `list` points into the map entry being erased.
  if (contents != inventory.Containers.end() && contents->second.empty()) inventory.Containers.erase(contents);
}

}  // namespace qv
