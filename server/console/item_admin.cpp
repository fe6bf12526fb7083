/*
 * Answers where each item is, from the database or from a zone's memory, and brings unassigned
 * items into a zone's edit. The database view reads all rows in one transaction, then links
 * contents to their containers, and a player's inventory is rebuilt from that result alone. An
 * import is either read directly or assembled from reads made earlier, and includeImported then
 * merges it into the store being edited. A new item without an owner takes its own route through
 * unassignedItemWrite.
 */
#include "console/item_admin.hpp"

#include "database/item_admin_rows.hpp"
#include "database/sql.hpp"
#include "gamedata/load.hpp"
#include "items/item_tables.hpp"
#include "world/item_commit.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <set>

namespace qv {

namespace {

// The label of a player's own slot: an equipment slot's name, else the
// general inventory place counted from 1.
std::string adminPlayerSlotLabel(std::uint32_t slot) {
  if (slot < firstInventorySlot) {
    const auto name = equipmentSlotLabels().find(slot);
    return name == equipmentSlotLabels().end() ? std::string() : name->second;
  }
  // The first inventory slot maps to 1, since firstInventorySlot - (firstInventorySlot - 1) = 1.
  return fmt::format("inventory_slot_{}", slot - (firstInventorySlot - 1));
}

// The first nonzero holder decides, and a reclaim entry is recognised before its slot is read. An
// item inside a container gets an empty location here, which the second pass of readAdminItems
// replaces. Bank slots are stored from 0, so slot 0 is shown as slot_1; corpse slots are shown as
// stored.
itemLocation adminRowLocation(const itemPlacement& p) {
  if (p.Player != 0) {
    if (!p.ReclaimAt.empty()) return {p.Player, 0, "Reclaim"};
    return {p.Player, 0, adminPlayerSlotLabel(p.Slot)};
  }
  if (p.Bank != 0) return {p.Bank, 0, fmt::format("Bank, slot_{}", p.Slot + 1)};
  if (p.Corpse != 0) return {0, 0, fmt::format("NPC corpse {}, slot_{}", p.Corpse, p.Slot)};
  if (p.Mission != 0) return {0, 0, fmt::format("Mission {} floor", p.Mission)};
  if (p.Resource != 0) return {0, 0, fmt::format("World resource {}", p.Resource)};
  return {};
}

// Works in two passes because a row may arrive before the row of its container: the first stores
// every item, the second links contents to containers.
error readAdminItems(session& s, const gameContent& content, itemAdminSnapshot& out) {
  auto st = adminItemRows(s);
  if (!st) return st.error();
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    std::uint32_t id = 0;
    itemRecord r;
    itemPlacement p;
    if (error err = st->scan(id, r.Type, r.Template, r.Quality, r.Count, r.Ammo, p.Player, p.Bank, p.Backpack, p.Corpse,
                             p.Mission, p.Resource, p.Slot, p.ReclaimAt))
      return err;
    // Filling in the empty places now is what marks the record as a container; the second pass
    // tests for non-empty Slots before it files anything there.
    if (isPortableContainer(content, r.Type, r.Template)) r.Slots = emptyContainerSlots();
    // Must come before the placement is moved into the snapshot below.
    out.locations[id] = adminRowLocation(p);
    out.records[id] = std::move(r);
    out.placements[id] = std::move(p);
  }
  for (const auto& [id, p] : out.placements) {
    if (p.Backpack == 0) continue;
    const std::string label = fmt::format("slot_{}", p.Slot + 1);
    // Only a portable container lists its contents; an item filed inside
    // anything else (a database from elsewhere) still shows where it lies.
    auto container = out.records.find(p.Backpack);
    if (container != out.records.end() && !container->second.Slots.empty()) container->second.Slots[label] = id;
    auto holder = out.locations.find(p.Backpack);
    // Contents belong to whoever holds the container: the player for one carried or banked, 0 for
    // one lying on a mission floor. An item with slot 4 in container 900 reads "Container 900,
    // slot_5".
    const std::uint32_t owner = holder == out.locations.end() ? 0 : holder->second.owner;
    out.locations[id] = {owner, p.Backpack, fmt::format("Container {}, {}", p.Backpack, label)};
  }
  // Names are read in the same transaction, so they match the items they are shown with.
  return forEachPlayerName(s, [&](const statement& row) {
    std::uint32_t id = 0;
    std::string name;
    if (error err = row.scan(id, name)) return err;
    out.names[id] = std::move(name);
    return error();
  });
}

}  // namespace

result<itemAdminSnapshot> adminItems(database& db, const gameContent& content) {
  itemAdminSnapshot out;
  if (error err = readInOneTransaction(db, [&](session& s) { return readAdminItems(s, content, out); }))
    return fail(err);
  return out;
}

// `player` must be a real player id. In a placement 0 means no player, so passing 0 would match
// items that lie elsewhere.
playerInventory inventory(const itemAdminSnapshot& snapshot, std::uint32_t player) {
  playerInventory inv;
  for (const auto& [id, p] : snapshot.placements) {
    const auto r = snapshot.records.find(id);
    if (r == snapshot.records.end()) continue;
    const ownedItem item{.ID = id,
                         .Type = r->second.Type,
                         .Template = r->second.Template,
                         .Quality = r->second.Quality,
                         .Slot = p.Slot,
                         .Count = r->second.Count,
                         .Ammo = r->second.Ammo};
    if (p.Player == player && p.ReclaimAt.empty()) {
      inv.Items.push_back(item);
    } else if (p.Bank == player) {
      inv.Bank.push_back(item);
    } else if (p.Backpack != 0) {
      // A placement names only the container, so the owner comes from the location worked out when
      // the snapshot was read.
      const auto where = snapshot.locations.find(id);
      if (where != snapshot.locations.end() && where->second.owner == player)
        inv.Containers[p.Backpack].push_back(item);
    }
  }
  std::ranges::sort(inv.Items, {}, &ownedItem::ID);
  std::ranges::sort(inv.Bank, {}, &ownedItem::ID);
  return inv;
}

// Places are gathered in order: corpses, players, world items, then container contents, with a
// later entry replacing an earlier one for the same id. An item found in none of them has no entry
// at all, so a caller must treat a missing id as unassigned.
std::map<std::uint32_t, itemLocation> itemLocations(const server& zone) {
  std::map<std::uint32_t, itemLocation> out;
  for (const auto& [id, c] : zone.characters) {
    if (!c || !c->npc || !c->corpse) continue;
    for (const ownedItem& item : c->corpse->items)
      out[item.ID] = {0, 0, fmt::format("NPC corpse {}, slot_{}", id, item.Slot)};
  }
  for (const auto& [id, c] : zone.characters) {
    if (!c || c->npc || !c->inventory) continue;
    const playerInventory& inv = *c->inventory;
    for (const ownedItem& item : inv.Items) out[item.ID] = {id, 0, adminPlayerSlotLabel(item.Slot)};
    for (const reclaimItem& entry : inv.Reclaim) out[entry.Item.ID] = {id, 0, "Reclaim"};
    for (const ownedItem& item : inv.Bank) out[item.ID] = {id, 0, fmt::format("Bank, slot_{}", item.Slot + 1)};
  }
  for (const auto& [id, where] : zone.worldItems) {
    out[id] = {0, 0,
               where.resource != 0 ? fmt::format("World resource {}", where.resource)
                                   : fmt::format("Mission {} floor", where.mission)};
  }
  // Containers are never nested, so every container's own place is known by now.
  std::map<std::uint32_t, itemLocation> contents;
  // Contents are collected in a separate map, so the owner lookup sees only directly placed items.
  // If player 7 carries container 900 and its slot_3 holds 901, then 901 gets owner 7, container
  // 900 and "Container 900, slot_3".
  for (const auto& [container, r] : zone.items) {
    if (r.Slots.empty()) continue;
    const auto holder = out.find(container);
    const std::uint32_t owner = holder == out.end() ? 0 : holder->second.owner;
    for (const auto& [label, held] : r.Slots)
      if (held) contents[*held] = {owner, container, fmt::format("Container {}, {}", container, label)};
  }
  for (auto& [id, where] : contents) out[id] = std::move(where);
  return out;
}

result<std::shared_ptr<itemImport>> importItems(const server& zone, const std::vector<std::uint32_t>& ids) {
  // The set drops repeated ids and puts the rest in ascending order.
  std::set<std::uint32_t> wanted;
  for (std::uint32_t id : ids)
    if (!zone.items.contains(id)) wanted.insert(id);
  // A null pointer in a successful result means there is nothing to import; callers must tell it
  // apart from an error. includeImported accepts it as it is.
  if (wanted.empty()) return std::shared_ptr<itemImport>();
  if (!zone.db) return fail(error("no world database"));
  // Filled inside the transaction; a run of the lambda that returns no error has set it, which the
  // dereference at the end relies on.
  std::optional<itemImport> read;
  if (error err = readInOneTransaction(*zone.db, [&](session& s) -> error {
        auto one = readUnassignedItems(s, gameTables(zone), std::vector<std::uint32_t>(wanted.begin(), wanted.end()));
        if (!one) return one.error();
        read = std::move(*one);
        return {};
      }))
    return fail(err);
  return std::make_shared<itemImport>(std::move(*read));
}

itemReads readUnassignedEach(database* db, const gameContent& content, const std::vector<std::uint32_t>& ids) {
  itemReads out;
  // Overwrites results already stored, because reads from a transaction that failed as a whole
  // must not be used.
  const auto failAll = [&](const error& err) {
    for (std::uint32_t id : ids) out.insert_or_assign(id, fail(err));
    return out;
  };
  if (ids.empty()) return out;
  if (!db) return failAll(error("no world database"));
  if (error err = readInOneTransaction(*db, [&](session& s) {
        for (std::uint32_t id : ids) {
          // An error for one id is stored as that id's result and the loop goes on, so one bad id
          // does not spoil the others. Repeated ids are read once.
          if (!out.contains(id)) out.emplace(id, readUnassignedItems(s, content, {id}));
        }
        return error();
      }))
    return failAll(err);
  return out;
}

result<std::shared_ptr<itemImport>> importRead(const server& zone, const std::vector<std::uint32_t>& ids,
                                               const itemReads& reads) {
  // Which ids are needed is decided now, against the zone's present state. An item the zone has
  // come to hold since the reads were made is skipped, and a failed read of it no longer matters.
  std::set<std::uint32_t> wanted;
  for (std::uint32_t id : ids)
    if (!zone.items.contains(id)) wanted.insert(id);
  if (wanted.empty()) return std::shared_ptr<itemImport>();
  auto out = std::make_shared<itemImport>();
  out->content = &gameTables(zone);
  for (std::uint32_t id : wanted) {
    const auto read = reads.find(id);
    if (read == reads.end()) return fail(errorf("item {} was not read before the edit", id));
    if (!read->second) return fail(read->second.error());
    const itemImport& one = *read->second;
    out->roots.push_back(id);
    // Only the asked ids become roots, while records and placements also take in container
    // contents. emplace keeps the first copy when two reads share an id.
    for (const auto& [held, r] : one.records) out->records.emplace(held, r);
    for (const auto& [held, p] : one.placements) out->placements.emplace(held, p);
  }
  return out;
}

void includeImported(itemStore& store, std::shared_ptr<const itemImport> imported) {
  if (!imported) return;
  for (const auto& [id, r] : imported->records) {
    store.Items[id] = r;
    // LastID only ever rises: from 500, importing item 620 makes it 620, while importing item 300
    // leaves it at 500.
    store.LastID = std::max(store.LastID, id);
  }
  // Moved last, since the loop above still reads through the pointer.
  store.imported = std::move(imported);
}

error unassignedItemWrite::persist(transaction& tx) {
  // The item is checked in a store of its own, with LastID equal to its id, so the state of other
  // items plays no part.
  itemStore alone;
  alone.LastID = id;
  alone.Items[id] = record;
  if (error err = validate(content ? *content : gameData(), alone)) return err;
  auto inserted = insertItemRow(tx, id, record);
  if (!inserted) return inserted.error();
  auto last = raiseLastItemIDTo(tx, id);
  if (!last) return last.error();
  // Both calls can succeed and still carry no value, so emptiness is tested before the comparison.
  // For id 620, a last id of 625 passes and 619 fails.
  if (!*inserted || **inserted != id || !*last || **last < id) return errorf("item {} allocation was not saved", id);
  return {};
}

}  // namespace qv
