/*
 * Turns an edited item store into the set of differences to be written for a zone. It first
 * derives where each item now lies, from players, changed containers, corpses and the world, and
 * adds the zone's own placements for owners the store left alone. Comparing that map with the
 * zone's gives the placements to add and remove; records, depletions, characters and NPCs follow.
 * An inconsistency ends the work with an error instead of a partial result.
 */
#include "world/item_write.hpp"

#include "database/value_forms.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/npc_state.hpp"

#include <algorithm>

namespace qv {

namespace {

// A placement with one owner field set.
itemPlacement placedIn(std::uint32_t itemPlacement::*owner, std::uint32_t id, std::uint32_t slot) {
  // The owner is passed as a pointer to member, so one helper serves players, banks, backpacks and
  // corpses while the other owner fields keep their defaults.
  itemPlacement p;
  p.*owner = id;
  p.Slot = slot;
  return p;
}

// What a container holds is written as placements of the items inside, so the labels are left out
// of the record.
itemRecord withoutSlots(itemRecord r) {
  r.Slots.clear();
  return r;
}

// A player of the store as the write stores it: the edited copy when the
// store has one, else the zone's live character.
result<character> playerCopy(const server& s, const itemStore& store, std::uint32_t id) {
  // Edited copies take precedence, so the write sees a feature's pending changes. The result is a
  // copy because the caller puts the new inventory into it.
  for (const auto& e : store.edited)
    if (e.id == id) return e;
  auto live = s.characters.find(id);
  if (live == s.characters.end() || !live->second) return fail(errorf("item write: player {} is not in the zone", id));
  return *live->second;
}

}  // namespace

result<itemWrite> prepareItemWrite(server& s, const itemStore& store) {
  const gameContent& content = gameTables(s);
  const statContent& tables = *s.statTables;
  // Depletions can be added but not taken back: each one the zone has must still be set in the
  // store.
  for (std::uint32_t resource : s.depletedResources) {
    auto it = store.DepletedResources.find(resource);
    if (it == store.DepletedResources.end() || !it->second)
      return fail(errorf("cannot remove resource depletion {}", resource));
  }

  itemWrite w;
  w.now = s.clock->wallNow();
  w.imported = store.imported;
  w.nextCharacter = s.nextCharacter;
  w.nextNPC = s.nextNPC;
  // Keeps the next id above those of the spawned NPCs: with 50 as next and a spawned id of 52, it
  // becomes 53.
  for (const auto& npc : store.spawnedNPCs)
    if (npc && npc->id >= w.nextNPC) w.nextNPC = npc->id + 1;

  // The placements the store implies, players first.
  std::map<std::uint32_t, itemPlacement> placements;
  for (const auto& [id, refs] : store.Players) {
    auto inv = inventory(content, refs, store.Items, store.LastID);
    if (!inv) return fail(inv.error());
    for (const auto& item : inv->Items) placements[item.ID] = placedIn(&itemPlacement::Player, id, item.Slot);
    for (const auto& item : inv->Bank) placements[item.ID] = placedIn(&itemPlacement::Bank, id, item.Slot);
    for (const auto& entry : inv->Reclaim) {
      itemPlacement& p = placements[entry.Item.ID] = placedIn(&itemPlacement::Player, id, entry.Item.Slot);
      p.ReclaimAt = formatRFC3339(entry.AvailableAt);
    }
    // With a checkpoint time set, players contribute placements only; their records and vitals are
    // not prepared here.
    if (store.checkpointAt != wallTime{}) continue;

    auto copy = playerCopy(s, store, id);
    if (!copy) return fail(copy.error());
    inventoryPlayerWrite p;
    p.record = record(tables, *copy);
    p.metadata = store.flush || std::ranges::find(store.inventoryPlayers, id) != store.inventoryPlayers.end();
    p.references.Credits = refs.Credits;
    p.references.LearnedNanos = refs.LearnedNanos;
    p.references.MapFlags = refs.MapFlags;
    p.references.ClanTokens = refs.ClanTokens;
    p.references.SyndicateTokens = refs.SyndicateTokens;
    // The new inventory goes in before the maxima are computed, so the limits belong to the state
    // being written. If maximum health comes out as 850 while current health is 900, 850 is stored
    // and `updateVitals` is set. `inv` is moved from here, so its placements must have been read
    // already.
    copy->inventory = box<playerInventory>::of(std::move(*inv));
    const playerVitals current = vitals(*copy);
    p.vitals = current;
    p.vitals.Health = std::min(p.vitals.Health, maximumHealth(tables, *copy));
    p.vitals.Nano = std::min(p.vitals.Nano, maximumNano(tables, *copy));
    p.updateVitals = store.flush || p.vitals != current;
    w.players[id] = std::move(p);
  }
  // Containers the store changed are read from their labels; the rest keep
  // the zone's placements of what they hold, as do the players it leaves.
  const recordChanges records = changedRecords(store);
  for (std::uint32_t id : records.changed) {
    const itemRecord& r = store.Items.at(id);
    // Only containers have labels. One that was emptied still has them, yields no contents, and so
    // leaves its former items without a placement from this step.
    if (r.Slots.empty()) continue;
    auto contents = referencedItems(r.Slots, 0, containerSlotCount, store.Items);
    if (!contents) return fail(contents.error());
    for (const auto& item : *contents) placements[item.ID] = placedIn(&itemPlacement::Backpack, id, item.Slot);
  }
  for (const auto& [npc, loot] : store.Corpses)
    for (const auto& item : loot) placements[item.ID] = placedIn(&itemPlacement::Corpse, npc, item.Slot);
  for (const auto& [id, where] : store.WorldItems) {
    itemPlacement& p = placements[id] = itemPlacement{};
    p.Mission = where.mission;
    p.Resource = where.resource;
    p.Position = where.position;
  }

  // Carries over a zone placement when nothing above has placed the item, its record still exists,
  // and its owner was left alone. An item missing from a player the store does hold is not carried
  // over: its absence means it was taken away.
  if (store.zone == &s) {
    const auto keptContainer = [&](std::uint32_t id) {
      auto r = store.Items.find(id);
      return r != store.Items.end() && !r->second.Slots.empty() && !std::ranges::binary_search(records.changed, id);
    };
    for (const auto& [id, p] : s.itemPlacements) {
      if (placements.contains(id) || !store.Items.contains(id)) continue;
      const bool kept = (p.Player != 0 && leavesPlayer(store, p.Player)) ||
                        (p.Bank != 0 && leavesPlayer(store, p.Bank)) || (p.Backpack != 0 && keptContainer(p.Backpack));
      if (kept) placements.emplace(id, p);
    }
  }

  // An item that moved appears in both maps, with its old placement as removed and its new one as
  // added. Unchanged placements appear in neither.
  for (const auto& [id, old] : s.itemPlacements) {
    auto now = placements.find(id);
    if (now == placements.end() || now->second != old) w.removedPlacements[id] = old;
  }
  for (const auto& [id, p] : placements) {
    auto old = s.itemPlacements.find(id);
    if (old == s.itemPlacements.end() || old->second != p) w.addedPlacements[id] = p;
  }
  // The import is handled before the rest of the write, so a placement it already makes need not
  // be added again, and one the final state does not share has to be removed.
  if (store.imported) {
    for (const auto& [id, p] : store.imported->placements) {
      auto now = placements.find(id);
      if (now != placements.end() && now->second == p) w.addedPlacements.erase(id);
      else w.removedPlacements[id] = p;
    }
  }
  if (store.zone == &s) {
    // Records the zone already holds as they are need no row.
    for (std::uint32_t id : records.changed) {
      const itemRecord& r = store.Items.at(id);
      auto old = s.items.find(id);
      // `changed` also lists containers, whose contents were covered by placements above, so the
      // row itself is compared again before it is written.
      if (old == s.items.end() || !sameItemRow(old->second, r)) w.changedItems[id] = withoutSlots(r);
    }
    w.removedItems = records.removed;
  } else {
    // A store not taken from this zone has no usable change list, so both record maps are compared
    // in full.
    for (const auto& [id, r] : store.Items) {
      auto old = s.items.find(id);
      if (old == s.items.end() || !sameItemRow(old->second, r)) w.changedItems[id] = withoutSlots(r);
    }
    for (const auto& [id, r] : s.items)
      if (!store.Items.contains(id)) w.removedItems.push_back(id);
  }

  // A newly depleted resource must be backed by one of its world items that is now placed with a
  // player; a bank or backpack placement does not count. This reads `placements`, so it has to
  // come before the map is moved into the result.
  for (const auto& [resource, depleted] : store.DepletedResources) {
    if (s.depletedResources.contains(resource)) continue;
    std::optional<std::uint32_t> taken;
    for (const auto& [id, where] : s.worldItems) {
      if (where.resource != resource) continue;
      auto p = placements.find(id);
      if (p != placements.end() && p->second.Player != 0) taken = id;
    }
    if (!taken) return fail(errorf("resource {} has no collected instance", resource));
    w.collectedResources[resource] = *taken;
  }
  w.placements = std::move(placements);

  for (const auto& e : store.edited) {
    inventoryCharacterWrite c{.record = record(tables, e), .effects = e.activeNanos, .updateEffects = true};
    auto live = s.characters.find(e.id);
    // Effects are rewritten unless the live character has the same ones. A character the zone does
    // not have keeps the flag set.
    if (live != s.characters.end() && live->second && live->second->activeNanos == e.activeNanos)
      c.updateEffects = false;
    w.edited.push_back(std::move(c));
  }
  for (const auto& npc : store.spawnedNPCs) {
    if (!npc) continue;
    inventoryNPCWrite n{
        .state = worldState(s, *npc, true, wallTime{}), .contributors = std::nullopt, .pet = std::nullopt};
    if (!npc->damageContributors.empty()) n.contributors = npc->damageContributors;
    if (npc->pet) n.pet = *npc->pet;
    w.spawned.push_back(std::move(n));
  }

  const wallTime checkpointAt = store.checkpointAt != wallTime{} ? store.checkpointAt : w.now;
  // NPCs in the world of a mission being removed are left out. The set must be complete before
  // `prepareNPCWrite` receives it on the next step.
  for (const auto& [id, npc] : simulationNPCs(s, checkpointAt))
    if (!store.removedMission || npc->playfield != store.removedMission->world) w.active.insert(id);
  w.npcs = prepareNPCWrite(s, w.active, store);

  w.lastItem = store.LastID;
  for (const auto& [id, r] : store.Items) w.items[id] = withoutSlots(r);
  // The missions are copied into new objects, so the write does not share the ones the store
  // points to.
  if (store.mission) w.mission = std::make_shared<acceptedMission>(*store.mission);
  if (store.updatedMission) w.updatedMission = std::make_shared<acceptedMission>(*store.updatedMission);
  if (store.removedMission) w.removedMission = std::make_shared<acceptedMission>(*store.removedMission);
  w.vitalUpdate = store.vitalUpdate;
  w.skillLock = store.skillLock;
  w.copiedMissionKey = store.copiedMissionKey;
  return w;
}

}  // namespace qv
