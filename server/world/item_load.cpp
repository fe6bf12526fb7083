/*
 * Loads the stored item state from the database into a zone. readItems reads the tables into a
 * storedItems value, items before locations because each location is matched to its item's record,
 * and gives every player its sorted lists and container contents. validate then checks that value
 * as a whole, and loadItems installs it once every inventory has a known player. The item
 * placements are the exception: readItems writes them straight into the zone. The characters must
 * be in the zone before loadItems runs.
 */
#include "world/item_load.hpp"

#include "database/item_reads.hpp"
#include "database/value_forms.hpp"
#include "items/item_tables.hpp"
#include "npc/npc_types.hpp"
#include "task/text.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <vector>

namespace qv {

namespace {

// Numbers general slots from 1: firstInventorySlot itself becomes inventory_slot_1. A smaller slot
// would wrap or give 0, so callers test for that first.
std::string generalLabel(std::uint32_t slot) {
  return fmt::format("inventory_slot_{}", slot - (firstInventorySlot - 1));
}

// The label a player's slot is stored under in the item store's form, for
// error texts: an equipment slot's name ("" for a slot without one) or the
// general inventory's label.
std::string loadedPlayerSlotLabel(std::uint32_t slot) {
  if (slot >= firstInventorySlot) return generalLabel(slot);
  const auto label = equipmentSlotLabels().find(slot);
  return label == equipmentSlotLabels().end() ? std::string() : label->second;
}

ownedItem loadedItemOf(std::uint32_t id, const itemRecord& r, std::uint32_t slot) {
  return ownedItem{.ID = id,
                   .Type = r.Type,
                   .Template = r.Template,
                   .Quality = r.Quality,
                   .Slot = slot,
                   .Count = r.Count,
                   .Ammo = r.Ammo};
}

struct locationRow {
  std::uint32_t item = 0;
  itemPlacement placement;
  bool corpseExists = false;
};

result<locationRow> scanLocation(const statement& row) {
  locationRow out;
  // The owner columns can be null; null becomes 0 below, so the reader tests each owner with != 0
  // and an id of 0 means no owner.
  std::optional<std::uint32_t> player, bank, backpack, corpse, mission, resource;
  std::optional<std::string> reclaim;
  itemPlacement& p = out.placement;
  if (auto err = row.scan(out.item, player, bank, backpack, corpse, mission, resource, p.Position[0], p.Position[1],
                          p.Position[2], p.Slot, reclaim, out.corpseExists))
    return fail(err);
  p.Player = player.value_or(0);
  p.Bank = bank.value_or(0);
  p.Backpack = backpack.value_or(0);
  p.Corpse = corpse.value_or(0);
  p.Mission = mission.value_or(0);
  p.Resource = resource.value_or(0);
  p.ReclaimAt = reclaim.value_or("");
  return out;
}

void sortLoadedByID(std::vector<ownedItem>& items) {
  std::sort(items.begin(), items.end(), [](const ownedItem& a, const ownedItem& b) { return a.ID < b.ID; });
}

}  // namespace

// Returns the store and fills s.itemPlacements on the way. The old placements are cleared at once,
// even when no database is open, and a failure midway leaves the rows read so far.
result<storedItems> readItems(server& s) {
  s.itemPlacements.clear();
  if (!s.db) return fail(databaseClosed());
  database& db = *s.db;
  const gameContent& content = gameTables(s);
  // Static, so that the reference below can bind to an empty map when the zone has no resources;
  // any depleted resource then fails as unknown.
  static const std::map<std::uint32_t, worldResource> noResources;
  const auto& resources = s.worldResources ? *s.worldResources : noResources;

  storedItems store;
  auto last = readLastItemID(db);
  if (!last) return fail(last.error());
  store.LastID = last->value_or(0);

  error err = forEachDepletedResource(db, [&](const statement& row) -> error {
    auto id = row.column<std::uint32_t>(0);
    if (!id) return id.error();
    if (!resources.contains(*id)) return errorf("unknown depleted resource {}", *id);
    store.DepletedResources[*id] = true;
    return {};
  });
  if (err) return fail(err);

  err = forEachItemRow(db, [&](const statement& row) -> error {
    std::uint32_t id = 0;
    itemRecord r;
    if (auto e = row.scan(id, r.Type, r.Template, r.Quality, r.Count, r.Ammo)) return e;
    // A container starts with all its labels present and empty; the location rows below fill in
    // the ones in use.
    if (isPortableContainer(content, r.Type, r.Template)) r.Slots = emptyItemSlots(containerSlotCount);
    // The end hint makes each insertion cheap while rows come in ascending id order; a row out of
    // order still lands in its right place.
    store.Items.emplace_hint(store.Items.end(), id, std::move(r));
    return {};
  });
  if (err) return fail(err);

  err = forEachPlayerInventoryRow(db, [&](const statement& row) -> error {
    std::uint32_t id = 0;
    playerInventory inv;
    if (auto e = row.scan(id, inv.Credits, inv.MapFlags[0], inv.MapFlags[1], inv.MapFlags[2], inv.ClanTokens,
                          inv.SyndicateTokens))
      return e;
    store.Players[id] = std::move(inv);
    return {};
  });
  if (err) return fail(err);

  // Every item row names its owner: an index beside the ordered map keeps
  // each row's look-up off a walk down the tree. A location may name a player
  // without a row; the map then takes an empty inventory, as before.
  std::unordered_map<std::uint32_t, playerInventory*> owners;
  owners.reserve(store.Players.size());
  for (auto& [id, inv] : store.Players) owners.emplace(id, &inv);
  const auto playerItems = [&](std::uint32_t id) -> playerInventory& {
    // A null pointer marks an id seen for the first time, which then gets its entry in
    // store.Players. The pointers stay good because adding to an ordered map does not move its
    // other entries.
    auto [at, added] = owners.try_emplace(id, nullptr);
    if (added) at->second = &store.Players[id];
    return *at->second;
  };

  err = forEachLearnedNano(db, [&](const statement& row) -> error {
    std::uint32_t player = 0, nano = 0;
    if (auto e = row.scan(player, nano)) return e;
    playerItems(player).LearnedNanos.push_back(nano);
    return {};
  });
  if (err) return fail(err);

  // Each location's item as it lies there; a missing item row fails with the
  // label its slot has in the item store's form. Locations come in item id
  // order like the items, so one cursor walks both; a row out of that order
  // is looked up.
  auto cursor = store.Items.begin();
  std::uint32_t lastLocated = 0;
  const auto located = [&](std::uint32_t id) -> const itemRecord* {
    // For ids 3, 7, 5 the cursor moves to 3 and on to 7, and 5 takes the look-up, since the cursor
    // never goes back. Ids not asked for are simply passed over.
    if (id < lastLocated) {
      auto r = store.Items.find(id);
      return r == store.Items.end() ? nullptr : &r->second;
    }
    lastLocated = id;
    while (cursor != store.Items.end() && cursor->first < id) ++cursor;
    return cursor == store.Items.end() || cursor->first != id ? nullptr : &cursor->second;
  };
  err = forEachItemLocation(db, [&](const statement& row) -> error {
    auto scanned = scanLocation(row);
    if (!scanned) return scanned.error();
    const std::uint32_t id = scanned->item;
    // Rows come in item id order: each placement goes at the map's end.
    const itemPlacement& p =
        s.itemPlacements.insert_or_assign(s.itemPlacements.end(), id, std::move(scanned->placement))->second;
    // The first owner set decides where the item goes, in the order resource, mission, bank,
    // player, backpack, corpse. A row with none of them leaves only its placement.
    if (p.Resource != 0) {
      if (!resources.contains(p.Resource)) return errorf("item {} has unknown world resource {}", id, p.Resource);
      store.WorldItems[id] = worldItem{.mission = 0, .resource = p.Resource, .position = p.Position};
    } else if (p.Mission != 0) {
      store.WorldItems[id] = worldItem{.mission = p.Mission, .resource = 0, .position = p.Position};
    } else if (p.Bank != 0) {
      const itemRecord* r = located(id);
      // Slots are stored from 0 and labelled from 1, so slot 4 is reported as slot_5.
      if (!r) return errorf("player {}: slot slot_{} references unknown item {}", p.Bank, p.Slot + 1, id);
      playerItems(p.Bank).Bank.push_back(loadedItemOf(id, *r, p.Slot));
    } else if (p.Player != 0) {
      playerInventory& inv = playerItems(p.Player);
      const itemRecord* r = located(id);
      // A reclaim time moves the item from the player's inventory to the reclaim list; a time that
      // does not parse fails the whole load.
      if (!p.ReclaimAt.empty()) {
        auto at = parseRFC3339(p.ReclaimAt);
        if (!at) return at.error();
        if (!r) return errorf("player {}: reclaim references unknown item {}", p.Player, id);
        inv.Reclaim.push_back(reclaimItem{loadedItemOf(id, *r, p.Slot), *at});
      } else {
        if (!r)
          return errorf("player {}: slot {} references unknown item {}", p.Player, loadedPlayerSlotLabel(p.Slot), id);
        inv.Items.push_back(loadedItemOf(id, *r, p.Slot));
      }
    } else if (p.Backpack != 0) {
      // Found by its own look-up, as a backpack's id has no relation to the row order; asking
      // `located` for a large one would push the cursor past items still to come.
      auto container = store.Items.find(p.Backpack);
      if (container == store.Items.end() ||
          !isPortableContainer(content, container->second.Type, container->second.Template))
        return errorf("item {} lies in backpack {}, which is not a portable container", id, p.Backpack);
      const itemRecord* r = located(id);
      if (!r) return errorf("slot slot_{} references unknown item {}", p.Slot + 1, id);
      // Recorded twice: as a label in the container's record, which goes into the zone, and in
      // Contents, which feeds the players' container lists and validate.
      container->second.Slots[fmt::format("slot_{}", p.Slot + 1)] = id;
      store.Contents[p.Backpack].push_back(loadedItemOf(id, *r, p.Slot));
    } else if (p.Corpse != 0) {
      const itemRecord* r = located(id);
      // The corpse must exist in the database as well as the item; whether this zone holds the
      // corpse is only looked at in loadItems.
      if (!scanned->corpseExists || !r) return errorf("item {} belongs to unknown corpse {}", id, p.Corpse);
      store.Corpses[p.Corpse].push_back(loadedItemOf(id, *r, p.Slot));
    }
    return {};
  });
  if (err) return fail(err);

  // Each player's lists in item id order, its containers' contents beside them.
  for (auto& [player, inv] : store.Players) {
    inv.LastID = store.LastID;
    sortLoadedByID(inv.Items);
    sortLoadedByID(inv.Bank);
    // Copies the contents into the player's inventory and sorts the copy. Contents itself stays
    // filled, because validate claims the contained items from it.
    const auto fill = [&](const ownedItem& item) {
      auto contents = store.Contents.find(item.ID);
      if (contents == store.Contents.end() || contents->second.empty()) return;
      if (!isPortableContainer(content, item.Type, item.Template)) return;
      std::vector<ownedItem>& inside = inv.Containers[item.ID] = contents->second;
      sortLoadedByID(inside);
    };
    for (const auto& item : inv.Items) fill(item);
    for (const auto& item : inv.Bank) fill(item);
    for (const auto& entry : inv.Reclaim) fill(entry.Item);
  }
  return store;
}

namespace {

// The item ids taken so far by the load's checks. Every id it is asked about
// is a key of the item map, so a bit per id up to the largest key does
// (falling back to a set for a sparse range of ids).
class takenItemIDs {
 public:
  explicit takenItemIDs(const std::map<std::uint32_t, itemRecord>& items) {
    // The bits are used while the largest id is at most 16 times the item count, counted as no
    // fewer than 65,536. With 1,000 items the limit is 1,048,576: a largest id of 1,000,000 gets
    // bits, one of 2,000,000 the set.
    const std::uint64_t largest = items.empty() ? 0 : items.rbegin()->first;
    if (largest <= 16 * std::max<std::uint64_t>(items.size(), 1 << 16)) bits_.resize(largest + 1);
  }
  // False when `id` was taken before.
  bool take(std::uint32_t id) {
    // An id goes to the same side each time, as the vector never grows after construction, so the
    // two cannot disagree about it.
    if (id >= bits_.size()) return sparse_.insert(id).second;
    if (bits_[id]) return false;
    bits_[id] = true;
    return true;
  }

 private:
  std::vector<bool> bits_;
  std::set<std::uint32_t> sparse_;
};

}  // namespace

// Checks the loaded form, where items already lie in lists, so no slot labels are resolved. An id
// is claimed at its place in the world, on a corpse, with a player or in a container, and a second
// claim fails.
error validate(const gameContent& content, const storedItems& store) {
  std::set<std::uint32_t> placed;
  if (auto err = validatePlacedItems(store.Items, store.WorldItems, store.DepletedResources, store.Corpses, placed))
    return err;
  takenItemIDs assigned(store.Items);
  // Carries over the ids claimed by placed items, so that one also held by a player is caught
  // below.
  for (const std::uint32_t id : placed) assigned.take(id);

  for (const auto& [player, inv] : store.Players) {
    // A slot below the general inventory must be an equipment slot with a name; one without is
    // reported with an empty label.
    for (const auto& item : inv.Items)
      if (item.Slot < firstInventorySlot && !equipmentSlotLabels().contains(item.Slot))
        return errorf("player {}: unknown character slot {}", player, quote(loadedPlayerSlotLabel(item.Slot)));
    if (auto err = validate(content, inv)) return wrapf(err, "player {}: {}", player, err);
    // Contents of a player's containers are not claimed here; the loop over all items does that
    // once, from store.Contents.
    const auto take = [&](std::uint32_t id) -> error {
      if (!assigned.take(id)) return errorf("item {} is assigned more than once", id);
      return {};
    };
    for (const auto& item : inv.Items)
      if (auto err = take(item.ID)) return err;
    for (const auto& item : inv.Bank)
      if (auto err = take(item.ID)) return err;
    for (const auto& entry : inv.Reclaim)
      if (auto err = take(entry.Item.ID)) return err;
  }

  // Goes over every record, so an item without any location is checked too.
  for (const auto& [id, r] : store.Items) {
    const ownedItem item = loadedItemOf(id, r, 0);
    if (id == 0 || id > store.LastID || r.Count == 0 || !validAmmo(content, item))
      return errorf("invalid item instance {}", id);
    if (r.Count != 1 && !isStackableItem(content, r.Type, r.Template)) return errorf("invalid item instance {}", id);
    auto contents = store.Contents.find(id);
    if (contents == store.Contents.end()) continue;
    for (const auto& inside : contents->second) {
      // Type decides nesting: a container inside a container fails even when it is assigned only
      // here.
      if (inside.Type == containerIdentity || !assigned.take(inside.ID))
        return errorf("item {} is nested or assigned more than once", inside.ID);
    }
  }
  return {};
}

error loadItems(server& s) {
  auto store = readItems(s);
  if (!store) return store.error();
  const gameContent& content = gameTables(s);
  if (auto err = validate(content, *store)) return err;
  // A pass of its own before anything is moved: one unknown owner, or an owner that is an NPC,
  // stops the load with no inventory installed. It also ensures that the at() below finds its
  // character.
  for (auto& [id, inv] : store->Players) {
    auto player = s.characters.find(id);
    if (player == s.characters.end() || !player->second || player->second->npc)
      return errorf("inventory belongs to unknown player {}", id);
  }
  for (auto& [id, inv] : store->Players) s.characters.at(id)->inventory = box<playerInventory>::of(std::move(inv));
  s.items = std::move(store->Items);
  s.nextItem = store->LastID;
  s.worldItems = std::move(store->WorldItems);
  s.depletedResources.clear();
  for (const auto& [resource, depleted] : store->DepletedResources)
    if (depleted) s.depletedResources.insert(resource);
  for (const auto& [id, loot] : store->Corpses) {
    auto npc = s.characters.find(id);
    // Loot of a character that is absent or has no corpse here is passed over without an error.
    if (npc != s.characters.end() && npc->second && npc->second->corpse) npc->second->corpse->items = loot;
  }
  return {};
}

}  // namespace qv
