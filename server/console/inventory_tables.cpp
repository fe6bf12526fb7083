/*
 * Renders a character's items as HTML tables and works out where one item could be moved. The
 * inventory is first turned into maps from slot label to item id; the tables walk a fixed run of
 * labels, and each row looks its id up in the record map the caller supplies. Containers get their
 * own tables last, fed from the places stored in their records.
 */
#include "console/inventory_tables.hpp"

#include "console/item_display.hpp"
#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/item_tables.hpp"
#include "items/item_templates.hpp"
#include "world/item_store.hpp"
#include "protocol/identity_types.hpp"

#include <set>

namespace qv {

namespace {

void inventoryTableHead(htmlWriter& w, std::string_view firstColumn) {
  w.print("<table><tr><th>{}</th><th>Icon</th><th>Item</th></tr>", firstColumn);
}

// The lookup takes an owned item, so a temporary one carries the three fields that matter here;
// id, slot and count stay at their defaults. The result can be null, which itemTableRow shows as
// "Unknown template".
const Item* nearestTemplate(const gameContent& content, const itemRecord& record) {
  const ownedItem item{.Type = record.Type, .Template = record.Template, .Quality = record.Quality};
  return templateDefinition(content, item);
}

// The name is looked up by the record's exact template id while the icon comes from
// nearestTemplate, so the two may stem from different templates.
void containerHeading(htmlWriter& w, const gameContent& content, std::uint32_t id, const itemRecord& record) {
  const Item* shown = content.item(record.Template);
  const std::string name = shown ? shown->Name.str() : "Unknown template";
  w.print("<h2>Container <a href='admin/items/{}'>{}{} (ID {})</a></h2>", id,
          trustedHTML{itemIcon(nearestTemplate(content, record))}, shownName(name), id);
}

}  // namespace

void itemTableRow(htmlWriter& w, const gameContent& content, std::string_view label, std::optional<std::uint32_t> id,
                  const std::map<std::uint32_t, itemRecord>& records) {
  // The icon cell is left open here; both the empty branch and the final print begin by closing
  // it.
  w.print("<tr><td>{}</td><td>", label);
  if (!id) {
    w.raw("</td><td>Empty</td></tr>");
    return;
  }
  // An id without a record is drawn from this default record, so the row still links to the item's
  // page. It is static because `record` may refer to it.
  static const itemRecord zero;
  const auto it = records.find(*id);
  const itemRecord& record = it == records.end() ? zero : it->second;
  const Item* definition = nearestTemplate(content, record);
  std::string_view name = "Unknown template";
  if (definition) {
    name = definition->Name.str();
    w.raw(itemIcon(definition));
  }
  w.print("</td><td><a href='admin/items/{}'>{} (ID {})</a></td></tr>", *id, shownName(name), *id);
}

void backpackTable(htmlWriter& w, const gameContent& content, const slotLabelMap& slots,
                   const std::map<std::uint32_t, itemRecord>& records) {
  inventoryTableHead(w, "Slot");
  // Counting up gives numeric order; sorted as text, slot_10 would come before slot_2. The number
  // of rows is the size of the map, so 21 labels give slot_1 to slot_21.
  for (std::size_t n = 1; n <= slots.size(); ++n) {
    const std::string label = fmt::format("slot_{}", n);
    const auto it = slots.find(label);
    itemTableRow(w, content, label, it == slots.end() ? std::nullopt : it->second, records);
  }
  w.raw("</table>");
}

void inventoryTables(htmlWriter& w, const gameContent& content, const playerInventory& inventory,
                     const std::map<std::uint32_t, itemRecord>& records) {
  const characterItemReferences refs = references(inventory);
  // A label that is missing and a label that holds no item both come back as nullopt, and both are
  // shown as "Empty".
  const auto labelled = [](const slotLabelMap& labels, const std::string& label) -> std::optional<std::uint32_t> {
    const auto it = labels.find(label);
    return it == labels.end() ? std::nullopt : it->second;
  };

  w.raw("<h2 id='inventory'>Inventory</h2>");
  inventoryTableHead(w, "Slot");
  for (std::uint32_t n = 1; n <= inventorySlotCount; ++n) {
    const std::string label = fmt::format("inventory_slot_{}", n);
    itemTableRow(w, content, label, labelled(refs.Slots, label), records);
  }
  w.raw("</table><h2 id='equipment'>Equipment</h2>");
  inventoryTableHead(w, "Slot");
  for (const auto& [slot, label] : equipmentSlotLabels()) {
    itemTableRow(w, content, label, labelled(refs.Equipment, label), records);
  }
  w.raw("</table><h2 id='bank'>Bank</h2>");
  backpackTable(w, content, refs.Bank, records);
  if (!inventory.Reclaim.empty()) {
    w.raw("<h2 id='reclaim'>Reclaim</h2>");
    inventoryTableHead(w, "Original slot");
    for (const reclaimItem& r : inventory.Reclaim) {
      // Slot 64 becomes inventory_slot_1. The subtraction is signed, so a slot below 63 gives a
      // negative number instead of wrapping round to a huge one.
      const std::string label = fmt::format("inventory_slot_{}", static_cast<std::int64_t>(r.Item.Slot) - 63);
      itemTableRow(w, content, label, r.Item.ID, records);
    }
    w.raw("</table>");
  }

  // Every item the character holds, in a fixed order, so that containers are
  // listed the same way on every visit.
  std::vector<std::uint32_t> held;
  for (const ownedItem& i : inventory.Items) held.push_back(i.ID);
  for (const ownedItem& i : inventory.Bank) held.push_back(i.ID);
  for (const reclaimItem& r : inventory.Reclaim) held.push_back(r.Item.ID);
  for (const auto& [container, contents] : inventory.Containers) {
    for (const ownedItem& i : contents) held.push_back(i.ID);
  }
  std::set<std::uint32_t> shown;
  for (const std::uint32_t id : held) {
    const auto it = records.find(id);
    // The order of the tests matters: the end check guards the two uses of `it`, and only ids that
    // really get a table enter `shown`.
    if (it == records.end() || it->second.Slots.empty() || !shown.insert(id).second) continue;
    containerHeading(w, content, id, it->second);
    backpackTable(w, content, it->second.Slots, records);
  }
}

std::vector<controlItemSlot> controlItemSlots(const gameContent& content, const ownedItem& item,
                                              const playerInventory& inventory) {
  std::set<std::uint32_t> taken;
  // Items covers worn and carried things alike, so one set serves both ranges. An item already in
  // one of these slots blocks its own place, which is therefore not offered.
  for (const ownedItem& i : inventory.Items) taken.insert(i.Slot);
  const std::int32_t belt = deckCapacity(content, inventory.Items);

  std::vector<controlItemSlot> out;
  for (std::uint32_t slot = 1; slot < firstInventorySlot + inventorySlotCount; ++slot) {
    if (slot < firstInventorySlot) {
      if (!fitsEquipmentSlot(content, item, slot)) continue;
      // With a belt capacity of 2, the deck slots at offsets 0 and 1 pass and offset 2 is skipped;
      // with 0 none pass.
      if (slot >= firstDeckSlot && slot <= lastDeckSlot && static_cast<std::int32_t>(slot - firstDeckSlot) >= belt) {
        continue;
      }
    }
    if (!taken.contains(slot)) out.push_back({0, slot});
  }
  // Containers are never put inside containers, and itemLocations depends on that.
  if (item.Type == containerIdentity) return out;

  const auto offerPlaces = [&](const ownedItem& container) {
    if (!isPortableContainer(content, container.Type, container.Template)) return;
    std::set<std::uint32_t> used;
    // A container with no entry in Containers has nothing in it, so all its places are offered.
    // Places count from 0 here, while their labels count from 1.
    if (const auto it = inventory.Containers.find(container.ID); it != inventory.Containers.end()) {
      for (const ownedItem& i : it->second) used.insert(i.Slot);
    }
    for (std::uint32_t place = 0; place < containerSlotCount; ++place) {
      if (!used.contains(place)) out.push_back({container.ID, place});
    }
  };
  for (const ownedItem& i : inventory.Items) offerPlaces(i);
  for (const ownedItem& i : inventory.Bank) offerPlaces(i);
  return out;
}

}  // namespace qv
