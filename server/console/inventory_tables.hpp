#pragma once
// The console's read-only tables of what a character carries (inventory,
// equipment, bank, reclaim and every container's places), one row per
// labelled place, and the list of free places into which one item could be
// moved. Item pages use the same row and container writers.
#include "console/html_writer.hpp"
#include "database/item_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

struct gameContent;
struct ownedItem;
struct playerInventory;

// A destination for an item: `bag` 0 for one of the character's own slots
// (1 … 93), else the id of a portable container with `slot` its place (0 … 20).
struct controlItemSlot {
  std::uint32_t bag = 0;
  std::uint32_t slot = 0;
  bool operator==(const controlItemSlot&) const = default;
};

// One row: the label, the item's icon and a link to its page ("Unknown
// template" when its record or template is missing), or "Empty".
void itemTableRow(htmlWriter& w, const gameContent& content, std::string_view label, std::optional<std::uint32_t> id,
                  const std::map<std::uint32_t, itemRecord>& records);

// The slot table of a container or the bank: rows "slot_1" … "slot_N" for
// the N labels of `slots`.
void backpackTable(htmlWriter& w, const gameContent& content, const slotLabelMap& slots,
                   const std::map<std::uint32_t, itemRecord>& records);

// The Inventory, Equipment and Bank tables, the Reclaim table when there are
// entries, and one table per item whose record holds places.
void inventoryTables(htmlWriter& w, const gameContent& content, const playerInventory& inventory,
                     const std::map<std::uint32_t, itemRecord>& records);

// The free places, in a fixed order, that `item` could be moved into: the
// character's own slots 1 … 93 (equipment only where the item fits, deck
// slots only within the worn belt's capacity), then, unless the item is a
// container itself, the free places of every portable container carried or
// banked.
std::vector<controlItemSlot> controlItemSlots(const gameContent& content, const ownedItem& item,
                                              const playerInventory& inventory);

}  // namespace qv
