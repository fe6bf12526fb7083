/*
 * Answers whether a player's whole item state is consistent, and supplies the blank slot map and
 * the ammunition rule. One checker travels through worn and carried items, then the bank, the
 * reclaim list and container contents, so an id used in one place is refused in every other. That
 * order matters, because the portable containers met in the first three places decide which
 * contents lists are accepted at the end. Nothing in the inventory is changed.
 */
#include "items/inventory.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/item_tables.hpp"
#include "items/item_templates.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>

#include <set>

namespace qv {

namespace {

// An equipment slot the item fits and that the item store can name: a worn
// item in a slot without a label (16, for one) would be stored without a
// location and lost at the next start.
bool wearableIn(const gameContent& content, const ownedItem& item) {
  return equipmentSlotLabels().contains(item.Slot) && fitsEquipmentSlot(content, item, item.Slot);
}

struct checker {
  const gameContent& content;
  const playerInventory& inv;
  std::set<std::uint32_t> seen;
  std::set<std::uint32_t> containers;

  // Records the id as it checks it, so a second call for the same item fails as a duplicate; call
  // it once per item.
  bool identity(const ownedItem& item) {
    if (item.ID == 0 || item.ID > inv.LastID || item.Count == 0 || !validAmmo(content, item)) return false;
    return seen.insert(item.ID).second;
  }
  bool stack(const ownedItem& item) const {
    return item.Count == 1 || isStackableItem(content, item.Type, item.Template);
  }
  void own(const ownedItem& item) {
    if (isPortableContainer(content, item.Type, item.Template)) containers.insert(item.ID);
  }
};

}  // namespace

slotLabelMap emptyInventorySlots() {
  slotLabelMap slots;
  for (std::uint32_t n = 1; n <= inventorySlotCount; ++n)
    slots.emplace(fmt::format("inventory_slot_{}", n), std::nullopt);
  return slots;
}

bool validAmmo(const gameContent& content, const ownedItem& item) {
  // Only a weapon that spends rounds holds any; its clip at its quality bounds them.
  if (!usesAmmo(content, item)) return item.Ammo == 0;
  // The cast reads the clip as unsigned, so a stored value of -2 stands for 4294967294 rounds and
  // not for a negative bound.
  return item.Ammo <= static_cast<std::uint32_t>(templateStat(content, item, maxEnergyStat));
}

error validate(const gameContent& content, const playerInventory& inv) {
  if (inv.ClanTokens > tokenLimit || inv.SyndicateTokens > tokenLimit)
    return errorf("token count exceeds the native signed stat range");
  if (inv.Credits > creditLimit) return errorf("credit balance exceeds the native limit");
  std::set<std::uint32_t> nanos;
  for (std::uint32_t nano : inv.LearnedNanos)
    if (!content.nano(nano) || !nanos.insert(nano).second) return errorf("invalid or duplicate learned nano program");

  checker c{content, inv, {}, {}};
  std::set<std::uint32_t> used;
  for (const auto& item : inv.Items) {
    // General slots take any item, equipment slots a fitting one. Two items in one slot fail
    // because the second insert reports false.
    const bool slotOK = (item.Slot < firstInventorySlot ? wearableIn(content, item)
                                                        : item.Slot < firstInventorySlot + inventorySlotCount) &&
                        used.insert(item.Slot).second;
    if (!c.identity(item) || !c.stack(item) || !slotOK) return errorf("invalid inventory item identity or slot");
    c.own(item);
  }
  // Deck slot 9 + k is open while the worn items give more than k deck slots.
  const std::int32_t decks = deckCapacity(content, inv.Items);
  // This needs a second pass, since the capacity sums all worn items. With a capacity of 2, slots
  // 9 and 10 pass, while slot 11 gives 2 >= 2 and fails.
  for (const auto& item : inv.Items)
    if (item.Slot >= firstDeckSlot && item.Slot <= lastDeckSlot &&
        static_cast<std::int32_t>(item.Slot - firstDeckSlot) >= decks)
      return errorf("equipment in a disabled deck slot");
  // Bank slots count from 0 on their own, so the slots used above must not clash with them.
  used.clear();
  for (const auto& item : inv.Bank) {
    if (!c.identity(item) || !c.stack(item) || item.Slot >= bankSlotCount || !used.insert(item.Slot).second)
      return errorf("invalid bank item identity or slot");
    c.own(item);
  }
  for (const auto& entry : inv.Reclaim) {
    const auto& item = entry.Item;
    // Reclaim entries keep a general slot number but are not tested for sharing it, so two entries
    // may name the same slot.
    if (!c.identity(item) || !c.stack(item) || item.Slot < firstInventorySlot ||
        item.Slot >= firstInventorySlot + inventorySlotCount)
      return errorf("invalid reclaim item identity or slot");
    c.own(item);
  }
  for (const auto& [container, contents] : inv.Containers) {
    if (!c.containers.contains(container)) return errorf("contents without an owned backpack");
    used.clear();
    // Refusing the container type here keeps containers one level deep. Slots are unique within
    // one container, ids across the whole inventory.
    for (const auto& item : contents)
      if (!c.identity(item) || item.Type == containerIdentity || !c.stack(item) || item.Slot >= containerSlotCount ||
          !used.insert(item.Slot).second)
        return errorf("invalid backpack item identity or slot");
  }
  return {};
}

}  // namespace qv
