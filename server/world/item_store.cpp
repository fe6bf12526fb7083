/*
 * Converts inventories between two forms: lists of items with slot numbers, and maps from slot
 * labels to item ids whose details sit in a shared record map. `references` and `recordItem` go
 * from numbers to labels; `inventory` goes back through `referencedItems` and validates the
 * result. `itemStoreOf` combines both kinds of data into an editable snapshot of a zone, which
 * starts from the zone's records and swaps one character's old items for new ones. The remaining
 * functions compare such a snapshot with its zone and check that no item has two holders.
 */
#include "world/item_store.hpp"

#include "items/item_tables.hpp"
#include "npc/npc_types.hpp"
#include "task/text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

namespace {

// "slot_N" for N = 1 … 102: a label is valid exactly when it is one of these
// texts, so a sign, leading zeros or spaces never pass.
const std::map<std::string, std::uint32_t, std::less<>>& numberedLabels() {
  // Built once, on the first call, and shared by later lookups. The table ends at `bankSlotCount`,
  // so no label above that number is found, whatever limit a caller passes.
  static const auto table = [] {
    std::map<std::string, std::uint32_t, std::less<>> t;
    for (std::uint32_t n = 1; n <= bankSlotCount; ++n) t.emplace(fmt::format("slot_{}", n), n);
    return t;
  }();
  return table;
}

std::string storeGeneralLabel(std::uint32_t n) { return fmt::format("inventory_slot_{}", n); }

// Each equipment label and each general label with its slot.
const std::map<std::string, std::uint32_t, std::less<>>& characterLabels() {
  // Numbers at or above `firstInventorySlot` are general slots and lower ones are equipment;
  // `inventory` relies on that split. "inventory_slot_1" maps to `firstInventorySlot` itself,
  // hence the minus one.
  static const auto table = [] {
    std::map<std::string, std::uint32_t, std::less<>> t;
    for (const auto& [slot, label] : equipmentSlotLabels()) t.emplace(label, slot);
    for (std::uint32_t n = 1; n <= inventorySlotCount; ++n) t.emplace(storeGeneralLabel(n), firstInventorySlot - 1 + n);
    return t;
  }();
  return table;
}

// A record knows neither its id nor its place, so both come from outside: the id from the map key,
// the slot from the label that referred to it.
ownedItem storedItemOf(std::uint32_t id, const itemRecord& r, std::uint32_t slot) {
  return ownedItem{.ID = id,
                   .Type = r.Type,
                   .Template = r.Template,
                   .Quality = r.Quality,
                   .Slot = slot,
                   .Count = r.Count,
                   .Ammo = r.Ammo};
}

// Label maps iterate in text order, where "slot_10" comes before "slot_2", so lists read from them
// need sorting to get a stable order by id.
void sortByID(std::vector<ownedItem>& items) {
  std::sort(items.begin(), items.end(), [](const ownedItem& a, const ownedItem& b) { return a.ID < b.ID; });
}

}  // namespace

// Each label is present even when nothing lies there. A container that has been emptied therefore
// still has a non-empty label map, which is how `prepareItemWrite` tells it from an ordinary item.
slotLabelMap emptyItemSlots(std::uint32_t n) {
  slotLabelMap slots;
  for (std::uint32_t i = 1; i <= n; ++i) slots.emplace(fmt::format("slot_{}", i), std::nullopt);
  return slots;
}

// Containers appear once, through the list that holds them, and their contents follow at the end.
// Slot numbers from different lists can coincide here, so the result is suited to work by id, not
// by slot.
std::vector<ownedItem> allItems(const playerInventory& inv) {
  std::vector<ownedItem> out(inv.Items);
  out.insert(out.end(), inv.Bank.begin(), inv.Bank.end());
  for (const auto& r : inv.Reclaim) out.push_back(r.Item);
  for (const auto& [id, contents] : inv.Containers) out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// Starts with all labels empty and then fills in the occupied ones. Container contents and
// `LastID` have no place in this form: the contents must be stored separately through
// `recordItem`, and `inventory` is given the last id as an argument.
characterItemReferences references(const playerInventory& inv) {
  characterItemReferences r;
  r.Slots = emptyInventorySlots();
  for (const auto& [slot, label] : equipmentSlotLabels()) r.Equipment.emplace(label, std::nullopt);
  r.Bank = emptyItemSlots(bankSlotCount);
  r.Credits = inv.Credits;
  r.MapFlags = inv.MapFlags;
  r.ClanTokens = inv.ClanTokens;
  r.SyndicateTokens = inv.SyndicateTokens;
  r.LearnedNanos = inv.LearnedNanos;
  for (const auto& item : inv.Items) {
    if (item.Slot < firstInventorySlot) {
      auto label = equipmentSlotLabels().find(item.Slot);
      if (label != equipmentSlotLabels().end()) r.Equipment[label->second] = item.ID;
    } else {
      r.Slots[storeGeneralLabel(item.Slot - (firstInventorySlot - 1))] = item.ID;
    }
  }
  // Reclaim entries must have general slots: the subtraction is unsigned and would wrap for a
  // lower one. Slot `firstInventorySlot` + 4 becomes "inventory_slot_5".
  for (const auto& entry : inv.Reclaim)
    r.Reclaim.push_back(reclaimReference{entry.Item.ID, storeGeneralLabel(entry.Item.Slot - (firstInventorySlot - 1)),
                                         entry.AvailableAt});
  // Bank slots count from 0 and their labels from 1, so slot 0 is "slot_1".
  for (const auto& item : inv.Bank) r.Bank[fmt::format("slot_{}", item.Slot + 1)] = item.ID;
  return r;
}

itemRecord recordItem(const gameContent& content, const ownedItem& item, const std::vector<ownedItem>& contents) {
  itemRecord r{.Type = item.Type,
               .Template = item.Template,
               .Quality = item.Quality,
               .Count = item.Count,
               .Ammo = item.Ammo,
               .Slots = {}};
  // Other items keep an empty label map, and `contents` is ignored for them. Like the bank, a
  // container counts its slots from 0 and its labels from 1.
  if (isPortableContainer(content, item.Type, item.Template)) {
    r.Slots = emptyItemSlots(containerSlotCount);
    for (const auto& inside : contents) r.Slots[fmt::format("slot_{}", inside.Slot + 1)] = inside.ID;
  }
  return r;
}

// With base 0, "slot_3" yields slot 2. An id that stands under two labels comes out twice;
// duplicates are not looked for here.
result<std::vector<ownedItem>> referencedItems(const slotLabelMap& labels, std::uint32_t base, std::uint32_t highest,
                                               const std::map<std::uint32_t, itemRecord>& records) {
  std::vector<ownedItem> out;
  for (const auto& [label, id] : labels) {
    auto n = numberedLabels().find(label);
    // The label is checked before the empty entry is skipped, so a bad label fails even when it
    // holds nothing.
    if (n == numberedLabels().end() || n->second > highest) return fail(errorf("invalid slot {}", quote(label)));
    if (!id) continue;
    auto r = records.find(*id);
    if (r == records.end()) return fail(errorf("slot {} references unknown item {}", label, *id));
    out.push_back(storedItemOf(*id, r->second, base + n->second - 1));
  }
  sortByID(out);
  return out;
}

// Stops at the first error. The order is general slots, equipment, bank, reclaim, then container
// contents, which need the items read before them.
result<playerInventory> inventory(const gameContent& content, const characterItemReferences& refs,
                                  const std::map<std::uint32_t, itemRecord>& records, std::uint32_t lastID) {
  playerInventory inv;
  inv.LastID = lastID;
  inv.Credits = refs.Credits;
  inv.LearnedNanos = refs.LearnedNanos;
  inv.MapFlags = refs.MapFlags;
  inv.ClanTokens = refs.ClanTokens;
  inv.SyndicateTokens = refs.SyndicateTokens;

  const auto& table = characterLabels();
  const auto readLabels = [&](const slotLabelMap& labels, bool general) -> error {
    for (const auto& [label, id] : labels) {
      auto slot = table.find(label);
      // The second test keeps the two maps apart: an equipment label among the general slots is
      // refused although the table knows it, and so is the reverse.
      if (slot == table.end() || (slot->second >= firstInventorySlot) != general)
        return errorf("unknown character slot {}", quote(label));
      if (!id) continue;
      auto r = records.find(*id);
      if (r == records.end()) return errorf("slot {} references unknown item {}", label, *id);
      inv.Items.push_back(storedItemOf(*id, r->second, slot->second));
    }
    return {};
  };
  if (auto err = readLabels(refs.Slots, true)) return fail(err);
  if (auto err = readLabels(refs.Equipment, false)) return fail(err);
  sortByID(inv.Items);

  auto bank = referencedItems(refs.Bank, 0, bankSlotCount, records);
  if (!bank) return fail(bank.error());
  inv.Bank = std::move(*bank);

  for (const auto& ref : refs.Reclaim) {
    auto r = records.find(ref.ID);
    if (r == records.end()) return fail(errorf("reclaim references unknown item {}", ref.ID));
    auto slot = table.find(ref.Slot);
    if (slot == table.end() || slot->second < firstInventorySlot)
      return fail(errorf("invalid reclaim slot {}", quote(ref.Slot)));
    inv.Reclaim.push_back(reclaimItem{storedItemOf(ref.ID, r->second, slot->second), ref.AvailableAt});
  }

  // `at` cannot miss, since each item passed in was built from a record found in `records`. Empty
  // containers get no entry in `Containers`, so readers must treat a missing entry as empty.
  // Contents are not searched for further containers.
  const auto fillContainer = [&](const ownedItem& item) -> error {
    if (!isPortableContainer(content, item.Type, item.Template)) return {};
    auto contents = referencedItems(records.at(item.ID).Slots, 0, containerSlotCount, records);
    if (!contents) return contents.error();
    if (!contents->empty()) inv.Containers[item.ID] = std::move(*contents);
    return {};
  };
  for (const auto& item : inv.Items)
    if (auto err = fillContainer(item)) return fail(err);
  for (const auto& item : inv.Bank)
    if (auto err = fillContainer(item)) return fail(err);
  for (const auto& entry : inv.Reclaim)
    if (auto err = fillContainer(entry.Item)) return fail(err);

  // Runs last because it judges the inventory as a whole, with its containers filled.
  if (auto err = validate(content, inv)) return fail(err);
  return inv;
}

// False without a zone, for NPCs, for ids the zone lacks and for characters whose saved profile
// has id 0, which do not count as stored players.
bool leavesPlayer(const itemStore& store, std::uint32_t id) {
  if (!store.zone || store.Players.contains(id)) return false;
  auto member = store.zone->characters.find(id);
  return member != store.zone->characters.end() && member->second && !member->second->npc &&
         member->second->savedProfile.ID != 0;
}

// Both result lists come out in ascending id order, and callers use binary search on them, so keep
// that order when changing the walk.
recordChanges changedRecords(const itemStore& store) {
  recordChanges out;
  if (!store.zone) {
    out.changed.reserve(store.Items.size());
    for (const auto& [id, r] : store.Items) out.changed.push_back(id);
    return out;
  }
  // Both maps in id order, walked side by side.
  const auto& zone = store.zone->items;
  auto z = zone.begin();
  for (const auto& [id, r] : store.Items) {
    // Zone ids passed over here have no counterpart in the store. With store ids 1, 3, 4 and zone
    // ids 1, 2, 4, reaching 3 reports 2 as removed and 3 as changed; 1 and 4 are listed only if
    // their records differ.
    for (; z != zone.end() && z->first < id; ++z) out.removed.push_back(z->first);
    if (z != zone.end() && z->first == id) {
      if (!(z->second == r)) out.changed.push_back(id);
      ++z;
    } else {
      out.changed.push_back(id);
    }
  }
  for (; z != zone.end(); ++z) out.removed.push_back(z->first);
  return out;
}

error checkLeftPlayers(const itemStore& store, const std::set<std::uint32_t>& placed,
                       const std::vector<std::uint32_t>& removed) {
  if (!store.zone) return {};
  // Requires `removed` in ascending order, as `changedRecords` delivers it.
  const auto dropped = [&](std::uint32_t id) { return std::ranges::binary_search(removed, id); };
  for (const auto& [id, member] : store.zone->characters) {
    if (!member || member->npc || member->savedProfile.ID == 0 || !member->inventory || store.Players.contains(id))
      continue;
    const playerInventory& inv = *member->inventory;
    // The label comes as a callable so that its text is built only when a dropped record is found,
    // not for each item checked. A double assignment is reported ahead of a dropped record.
    const auto check = [&](std::uint32_t item, auto&& label) -> error {
      if (placed.contains(item)) return errorf("item {} is assigned more than once", item);
      if (dropped(item)) return errorf("player {}: {}", id, label());
      return {};
    };
    for (const auto& item : inv.Items) {
      const auto label = [&] {
        std::string name;
        if (item.Slot < firstInventorySlot) {
          auto known = equipmentSlotLabels().find(item.Slot);
          if (known != equipmentSlotLabels().end()) name = known->second;
        } else {
          name = storeGeneralLabel(item.Slot - (firstInventorySlot - 1));
        }
        return fmt::format("slot {} references unknown item {}", name, item.ID);
      };
      if (error err = check(item.ID, label)) return err;
    }
    for (const auto& item : inv.Bank) {
      const auto label = [&] { return fmt::format("slot slot_{} references unknown item {}", item.Slot + 1, item.ID); };
      if (error err = check(item.ID, label)) return err;
    }
    for (const auto& entry : inv.Reclaim) {
      const auto label = [&] { return fmt::format("reclaim references unknown item {}", entry.Item.ID); };
      if (error err = check(entry.Item.ID, label)) return err;
    }
  }
  return {};
}

result<itemStore> itemStoreOf(const server& s, const character& c, const playerInventory& newInventory) {
  const gameContent& content = gameTables(s);
  itemStore store;
  store.zone = &s;
  // `LastID` starts at the higher of the two counters and is raised again below by any larger id,
  // which keeps each record's key within the store's range.
  store.LastID = std::max(s.nextItem, newInventory.LastID);
  store.Items = s.items;
  store.WorldItems = s.worldItems;
  for (std::uint32_t resource : s.depletedResources) store.DepletedResources[resource] = true;
  store.inventoryPlayers = {c.id};
  // The old items go first and those of `newInventory` are added back below, so an item the
  // character gives up has no record unless another step adds it.
  if (c.inventory)
    for (const auto& item : allItems(*c.inventory)) store.Items.erase(item.ID);

  std::set<std::uint32_t> taken;
  for (const auto& [id, member] : s.characters) {
    if (!member || !member->npc || !member->corpse) continue;
    const auto& loot = member->corpse->items;
    store.Corpses[id] = loot;
    for (const auto& item : loot) {
      itemRecord r = recordItem(content, item, {});
      if (isPortableContainer(content, item.Type, item.Template)) {
        auto own = s.items.find(item.ID);
        // Corpse loot lists do not say what a container holds, so its labels are taken from the
        // zone's record. Without this the container would look empty in the snapshot.
        r.Slots = own == s.items.end() ? slotLabelMap{} : own->second.Slots;
      }
      store.Items[item.ID] = std::move(r);
      store.LastID = std::max(store.LastID, item.ID);
    }
  }
  // The one player the store loads: the edited character, when it is a
  // player of the zone (a character of id 0 loads nobody).
  auto live = c.id == 0 ? s.characters.end() : s.characters.find(c.id);
  if (live != s.characters.end() && live->second && !live->second->npc) {
    store.Players[c.id] = references(newInventory);
    store.LastID = std::max(store.LastID, newInventory.LastID);
    for (const auto& item : allItems(newInventory)) {
      // `allItems` includes container contents, so an item both carried and packed in a backpack
      // fails here too.
      if (!taken.insert(item.ID).second) return fail(errorf("item {} is assigned more than once", item.ID));
      auto contents = newInventory.Containers.find(item.ID);
      store.Items[item.ID] = recordItem(
          content, item, contents == newInventory.Containers.end() ? std::vector<ownedItem>{} : contents->second);
      store.LastID = std::max(store.LastID, item.ID);
    }
  }
  // No removed ids are passed, so this looks only for items of the new inventory that another
  // stored player already holds.
  if (error err = checkLeftPlayers(store, taken, {})) return fail(err);

  // Loot of corpses that are gone from the zone leaves the snapshot.
  for (const auto& [id, placement] : s.itemPlacements) {
    // Items in `taken` stay, because looting may have moved them into the new inventory while the
    // zone still lists them under the corpse.
    if (placement.Corpse == 0 || store.Corpses.contains(placement.Corpse) || taken.contains(id)) continue;
    auto r = store.Items.find(id);
    if (r == store.Items.end()) continue;
    // The held ids are copied out first, as erasing the record destroys its label map.
    std::vector<std::uint32_t> inside;
    for (const auto& [label, held] : r->second.Slots)
      if (held) inside.push_back(*held);
    store.Items.erase(r);
    for (std::uint32_t held : inside) store.Items.erase(held);
  }
  return store;
}

// World items are entered before loot is examined, so loot that also lies in the world is refused.
// Ids the caller put in `assigned` beforehand count against loot in the same way.
error validatePlacedItems(const std::map<std::uint32_t, itemRecord>& items,
                          const std::map<std::uint32_t, worldItem>& worldItems,
                          const std::map<std::uint32_t, bool>& depletedResources,
                          const std::map<std::uint32_t, std::vector<ownedItem>>& corpses,
                          std::set<std::uint32_t>& assigned) {
  for (const auto& [resource, depleted] : depletedResources)
    if (resource == 0 || !depleted) return errorf("invalid resource depletion {}", resource);

  for (const auto& [id, where] : worldItems) {
    // Exactly one of mission and resource must be set: mission 7 with resource 0 passes, while 7
    // with 3, or 0 with 0, fails. A resource already depleted cannot still have its item lying in
    // the world.
    const bool placed = items.contains(id) && ((where.mission != 0) != (where.resource != 0)) &&
                        (where.resource == 0 || !depletedResources.contains(where.resource));
    if (!placed) return errorf("invalid world item {} placement", id);
    if (!std::ranges::all_of(where.position, [](float v) { return std::isfinite(v); }))
      return errorf("invalid world item {} position", id);
    assigned.insert(id);
  }

  for (const auto& [npc, loot] : corpses) {
    std::set<std::uint32_t> slots;
    for (const auto& item : loot) {
      // Slots must be unique within one corpse but may repeat between corpses. A repeated slot
      // gives the same message as a repeated item.
      if (assigned.contains(item.ID) || !slots.insert(item.Slot).second)
        return errorf("corpse item {} is assigned more than once", item.ID);
      assigned.insert(item.ID);
    }
  }
  return {};
}

}  // namespace qv
