/*
 * Commits a changed inventory to the database before touching the live character, so an error
 * return leaves memory as it was. The two whole-inventory paths validate the new list, build a
 * store from it and write that; the single-item path writes one location row, then patches the
 * zone's placement map and backpack labels to match. Nothing after a successful write returns an
 * error. Only saveInventory compares old and new items to adjust worn effects.
 */
#include "item_rules/inventory_saves.hpp"

#include "database/item_move.hpp"
#include "gamedata/load.hpp"
#include "movement/collision.hpp"
#include "movement/movement.hpp"
#include "world/character_stats.hpp"
#include "world/item_commit.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <memory>

namespace qv {

namespace {

carriedItem carried(const ownedItem& i) {
  return {.Slot = i.Slot, .Type = i.Type, .Template = i.Template, .Quality = i.Quality, .Count = i.Count};
}

// Both id and slot must match, so an item moved between slots counts as gone from one and new in
// the other. A changed count or quality in the same slot is no difference.
bool holds(const std::vector<ownedItem>& items, const ownedItem& item) {
  return std::ranges::any_of(items, [&](const ownedItem& i) { return i.ID == item.ID && i.Slot == item.Slot; });
}

}  // namespace

error saveInventory(server& zone, character& c, playerInventory inventory) {
  if (error err = validate(gameTables(zone), inventory)) return err;
  auto store = itemStoreOf(zone, c, inventory);
  if (!store) return store.error();
  const statContent& t = *zone.statTables;
  // The old maxima must be read before the inventory is replaced, or a fall could not be detected
  // below.
  const std::uint32_t healthBefore = maximumHealth(t, c);
  const std::uint32_t nanoBefore = maximumNano(t, c);
  if (error err = writeItemStore(zone, std::move(*store))) return err;

  const movementTables mt = movementTablesOf(zone);
  // The body is brought up to date while the old items are still worn, so
  // that the changes below start from the body they had.
  if (c.body && c.body->mesh != 0) (void)collisionBody(mt, c, carriedItems(c));
  playerInventory old = c.inventory ? std::move(*c.inventory) : playerInventory{};
  c.inventory = box<playerInventory>::of(std::move(inventory));
  const std::vector<ownedItem>& now = c.inventory->Items;
  // Effects of departed items come off before new ones go on; the last argument true means
  // removal.
  for (const ownedItem& item : old.Items)
    if (!holds(now, item)) wearEffects(mt, c, carried(item), true);
  for (const ownedItem& item : now)
    if (!holds(old.Items, item)) wearEffects(mt, c, carried(item), false);

  const std::uint32_t healthAfter = maximumHealth(t, c);
  const std::uint32_t nanoAfter = maximumNano(t, c);
  // With health 900 and a maximum falling from 1000 to 800, health becomes 800; health 500 stays
  // 500. A maximum that holds or rises changes nothing.
  if (healthAfter < healthBefore) c.health = std::min(c.health, healthAfter);
  if (nanoAfter < nanoBefore) c.nano = std::min(c.nano, nanoAfter);
  return {};
}

error saveItemEffect(server& zone, character& user, character& target, playerInventory inventory,
                     const playerVitals& vitals, const skillLockUpdate& lock) {
  if (error err = validate(gameTables(zone), inventory)) return err;
  auto store = itemStoreOf(zone, user, inventory);
  if (!store) return store.error();
  // Vitals and lock travel in the same store as the items, so one write carries all three.
  store->vitalUpdate = playerVitalUpdate{.ID = target.id, .Vitals = vitals};
  store->skillLock = lock;
  if (error err = writeItemStore(zone, std::move(*store))) return err;

  user.inventory = box<playerInventory>::of(std::move(inventory));
  target.health = vitals.Health;
  target.nano = vitals.Nano;
  target.nanoReserved = vitals.NanoReserved;
  target.sitting = vitals.Sitting;
  target.aggDef = vitals.AggDef;
  target.rechargeUntil = vitals.RechargeUntil;
  target.nanoRechargeUntil = vitals.NanoRechargeUntil;
  target.regenerationAt = vitals.RegenerationAt;
  target.regenerationSeconds = vitals.RegenerationSeconds;
  target.resurrectionShock = vitals.ResurrectionShock;
  target.savedVitals = vitals;
  // The lock's player may not be in this zone; the live copy is then skipped, though the lock was
  // written.
  if (auto locked = zone.characters.find(lock.Player); locked != zone.characters.end() && locked->second)
    locked->second->skillLocks[lock.Skill] = lock.Until;
  return {};
}

error moveInventoryItem(server& zone, character& c, std::uint32_t item, playerInventory inventory,
                        const itemPlacement& source, const itemPlacement& destination) {
  if (error err = validate(gameTables(zone), inventory)) return err;
  if (!zone.databaseWriter) return databaseWriterClosed();
  itemMoveWrite write;
  write.player = c.id;
  write.item = item;
  write.source = source;
  write.destination = destination;
  if (error err = zone.databaseWriter.commit(write)) return err;

  // The backpacks' own records name their contents by label.
  const auto relabel = [&](const itemPlacement& p, std::optional<std::uint32_t> holds) {
    // Backpack 0 means the place is not inside a backpack, so no labels change.
    if (p.Backpack == 0) return;
    auto record = zone.items.find(p.Backpack);
    if (record == zone.items.end()) return;
    slotLabelMap labels = record->second.Slots;
    // Labels count from 1 while slots count from 0: slot 0 is "slot_1".
    labels[fmt::format("slot_{}", p.Slot + 1)] = holds;
    record->second.Slots = std::move(labels);
  };
  // The source is cleared first, so if both places were the same the item's label would survive.
  relabel(source, std::nullopt);
  relabel(destination, item);
  zone.itemPlacements[item] = destination;
  c.inventory = box<playerInventory>::of(std::move(inventory));
  return {};
}

}  // namespace qv
