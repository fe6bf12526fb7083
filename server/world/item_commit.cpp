/*
 * Checks an edited item store, commits it and copies the result into the zone. validate gathers
 * the ids in use in one set, `assigned`, which grows from placed items through player inventories
 * to container contents, so a second claim on an id fails whichever places are involved.
 * writeItemStore works on its own copy of the store, prepares and commits the write, and passes
 * both to applyItemWrite. That one replaces the zone's item state first, then adds NPCs, updates
 * missions and corpses, trims what a world zone does not hold, and leaves a mission installation
 * for last.
 */
#include "world/item_commit.hpp"
#include "world/npc_restore.hpp"

#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "items/item_tables.hpp"
#include "task/log.hpp"
#include "world/cross_zone.hpp"
#include "world/mission_install.hpp"
#include "world/npc_state.hpp"
#include "world/world_runtime.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

namespace {

// A record holds no slot, so the caller supplies it; validate passes 0 because its checks are
// about the record alone.
ownedItem itemOf(std::uint32_t id, const itemRecord& r, std::uint32_t slot) {
  return ownedItem{.ID = id,
                   .Type = r.Type,
                   .Template = r.Template,
                   .Quality = r.Quality,
                   .Slot = slot,
                   .Count = r.Count,
                   .Ammo = r.Ammo};
}

}  // namespace

error validate(const gameContent& content, const itemStore& store) {
  std::set<std::uint32_t> assigned;
  if (auto err = validatePlacedItems(store.Items, store.WorldItems, store.DepletedResources, store.Corpses, assigned))
    return err;

  for (const auto& [player, refs] : store.Players) {
    auto inv = inventory(content, refs, store.Items, store.LastID);
    if (!inv) return wrapf(inv.error(), "player {}: {}", player, inv.error());
    // Claims an id for this player; items, bank and reclaim share the one set, so an item in both
    // bank and inventory fails here.
    const auto take = [&](std::uint32_t id) -> error {
      if (!assigned.insert(id).second) return errorf("item {} is assigned more than once", id);
      return {};
    };
    for (const auto& item : inv->Items)
      if (auto err = take(item.ID)) return err;
    for (const auto& item : inv->Bank)
      if (auto err = take(item.ID)) return err;
    for (const auto& entry : inv->Reclaim)
      if (auto err = take(entry.Item.ID)) return err;
  }

  // Records the store changes (or adds) are checked whole; a container it
  // leaves as it is for what it holds now: placed elsewhere too, or a
  // container itself (an item edited into one while it lies in a container).
  const recordChanges records = changedRecords(store);
  // Looks at the whole map, so an unchanged record above LastID fails too; the map's order makes
  // one look-up enough.
  if (auto above = store.Items.upper_bound(store.LastID); above != store.Items.end())
    return errorf("invalid item instance {}", above->first);
  for (std::uint32_t id : records.changed) {
    const itemRecord& r = store.Items.at(id);
    const ownedItem item = itemOf(id, r, 0);
    if (id == 0 || id > store.LastID || r.Count == 0 || !validAmmo(content, item))
      return errorf("invalid item instance {}", id);
    if (r.Count != 1 && !isStackableItem(content, r.Type, r.Template)) return errorf("invalid item instance {}", id);
    if (r.Slots.empty()) continue;
    if (!isPortableContainer(content, r.Type, r.Template)) return errorf("item {} cannot contain slots", id);
    auto contents = referencedItems(r.Slots, 0, containerSlotCount, store.Items);
    if (!contents) return contents.error();
    // Refusing containers inside containers keeps nesting one level deep, which the placement test
    // in applyItemWrite relies on when it follows a single Backpack link.
    for (const auto& inside : *contents) {
      if (inside.Type == containerIdentity || !assigned.insert(inside.ID).second)
        return errorf("item {} is nested or assigned more than once", inside.ID);
    }
  }
  if (store.zone) {
    for (const auto& [id, r] : store.Items) {
      // The binary search needs records.changed in ascending order; changed containers were
      // checked above, and meeting them again would report their own contents as assigned twice.
      if (r.Slots.empty() || std::ranges::binary_search(records.changed, id)) continue;
      for (const auto& [label, inside] : r.Slots) {
        if (!inside) continue;
        const auto held = store.Items.find(*inside);
        if (held == store.Items.end()) return errorf("slot {} references unknown item {}", label, *inside);
        if (held->second.Type == containerIdentity || assigned.contains(*inside))
          return errorf("item {} is nested or assigned more than once", *inside);
      }
    }
  }
  return checkLeftPlayers(store, assigned, records.removed);
}

error writeItemStore(server& s, itemStore store) {
  const gameContent& content = gameTables(s);
  if (auto err = validate(content, store)) return err;
  // Lays the held items over a full set of empty labels, so a container edited with only slot_3
  // filled is written with its other slots present and empty. This must come before
  // prepareItemWrite, which takes the store as it then stands.
  for (std::uint32_t id : changedRecords(store).changed) {
    itemRecord& r = store.Items.at(id);
    if (!isPortableContainer(content, r.Type, r.Template)) continue;
    slotLabelMap labels = emptyItemSlots(containerSlotCount);
    for (auto& [label, item] : r.Slots) labels[label] = item;
    r.Slots = std::move(labels);
  }
  auto prepared = prepareItemWrite(s, store);
  if (!prepared) return prepared.error();
  if (!s.databaseWriter) return databaseWriterClosed();
  auto w = std::make_shared<itemWrite>(std::move(*prepared));
  if (auto err = s.databaseWriter.commit(w)) return err;
  return applyItemWrite(s, store, *w);
}

error applyItemWrite(server& s, const itemStore& store, const itemWrite& w) {
  applyNPCCheckpoint(s, w.npcs.checkpoint.previous, w.npcs.checkpoint.saved, w.npcs.checkpoint.removed);
  s.itemPlacements = w.placements;
  s.activeNPCs = w.active;

  if (store.mission && w.mission) {
    *store.mission = *w.mission;
    // Entries are paired by index. The committed playfield must reach the live NPC before the loop
    // below, which files mobile NPCs under it.
    const std::size_t n = std::min(store.spawnedNPCs.size(), w.spawned.size());
    for (std::size_t i = 0; i < n; ++i)
      if (store.spawnedNPCs[i]) store.spawnedNPCs[i]->playfield = w.spawned[i].state.Character.Position.Playfield;
  }

  s.items = store.Items;
  s.worldItems = store.WorldItems;
  s.depletedResources.clear();
  // An entry may be present with the value false; only the true ones enter the zone's set.
  for (const auto& [resource, depleted] : store.DepletedResources)
    if (depleted) s.depletedResources.insert(resource);
  s.nextItem = store.LastID;

  const bool installs = store.mission && s.world;
  for (const auto& npc : store.spawnedNPCs) {
    if (!npc) continue;
    // Keeps the next id above those in use: an NPC with id 40 raises nextNPC to at least 41. This
    // is done even when installMission gets the NPCs.
    s.nextNPC = std::max(s.nextNPC, npc->id + 1);
    if (installs) continue;
    addNPC(s, npc);
    if (npc->pet) s.petExpiry.push_back(npc);
    else s.mobileNPCs[npc->playfield].push_back(npc);
  }

  if (store.updatedMission) {
    const acceptedMission& updated = *store.updatedMission;
    // Changed in place: the expiry list, the owner and a replacement of the
    // owner being prepared may share one mission.
    for (auto& m : s.missionExpiry)
      if (m && m->id == updated.id) *m = updated;
    if (auto owner = s.characters.find(updated.owner); owner != s.characters.end() && owner->second)
      for (auto& m : owner->second->missions)
        if (m && m->id == updated.id) *m = updated;
    if (s.world) {
      missionChange change{updated, false, {}};
      // The signal is copied before the change is moved away. The wait, skipped when the send
      // fails, puts the world's handling of the change ahead of the journal message to the owner.
      const qv::signal done = change.done;
      if (!s.world->missionChanges.send(std::move(change))) done.wait();
      if (error err = sendWorldMessage(*s.world, updated.owner, std::make_shared<missionJournalUpdate>(updated)))
        logf("Mission journal update: {}", err);
    }
  }

  for (const auto& [id, loot] : store.Corpses) {
    auto npc = s.characters.find(id);
    if (npc == s.characters.end() || !npc->second || !npc->second->corpse) continue;
    std::vector<ownedItem> items;
    items.reserve(loot.size());
    for (const auto& item : loot) {
      auto r = store.Items.find(item.ID);
      // Type, count and ammo come from the item's record and the slot from the loot entry; an
      // entry without a record is kept as it was.
      items.push_back(r == store.Items.end() ? item : itemOf(item.ID, r->second, item.Slot));
    }
    npc->second->corpse->items = std::move(items);
  }

  if (s.world) {
    // A world zone keeps only the items placed in it.
    const auto placed = [&](std::uint32_t id) {
      auto p = s.itemPlacements.find(id);
      if (p == s.itemPlacements.end()) return false;
      // An item in a backpack counts as placed only if the backpack has a placement here: item 7
      // inside backpack 5 is dropped when 5 has none.
      return p->second.Backpack == 0 || s.itemPlacements.contains(p->second.Backpack);
    };
    // Collected first, because erasing from s.items while walking it would invalidate the loop's
    // iterator.
    std::vector<std::uint32_t> dropped;
    for (const auto& [id, r] : s.items)
      if (!placed(id)) dropped.push_back(id);
    for (std::uint32_t id : dropped) {
      s.items.erase(id);
      s.itemPlacements.erase(id);
    }
  }

  if (installs) return installMission(s, store.spawnedNPCs, *store.mission);
  return {};
}

}  // namespace qv
