/*
 * Classifies items by their template and reads unassigned items, with the contents of containers,
 * into an import that can be checked again later. The check runs the same read inside the write's
 * transaction and compares the two results, so both always apply the same rules. Errors wrap fixed
 * values, which lets callers tell an assigned item from a changed one.
 */
#include "database/item_records.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>

#include <set>

namespace qv {

namespace {
constexpr std::uint32_t canCarryAndUse = 0x9;
constexpr std::uint32_t canStackable = 0x200;

// Items whose id is among the n asked ids or that lie in one of them.
std::string unassignedItemsSQL(std::size_t n) {
  // The same list appears twice in the statement, so n ids need 2n bound values.
  const std::string list = placeholders(n);
  return fmt::format(
      "SELECT items.id, items.type, items.template, items.quality, items.count, items.ammo, "
      "item_locations.item_id IS NOT NULL, COALESCE(item_locations.backpack_id, 0), "
      "COALESCE(item_locations.slot, 0) FROM items LEFT JOIN item_locations ON item_locations.item_id = items.id "
      "WHERE items.id IN ({}) OR item_locations.backpack_id IN ({})",
      list, list);
}

}  // namespace

bool sameItemRow(const itemRecord& a, const itemRecord& b) {
  return a.Type == b.Type && a.Template == b.Template && a.Quality == b.Quality && a.Count == b.Count &&
         a.Ammo == b.Ammo;
}

// A linear search in which the first matching pair wins. A result of 0 can therefore also mean
// that the template or the stat is missing.
std::uint32_t templateStat(const gameContent& content, std::uint32_t templateID, std::uint32_t stat) {
  const Item* item = content.item(templateID);
  if (!item) return 0;
  for (const auto& s : item->Stats.Pairs)
    if (s.ID == stat) return s.Value;
  return 0;
}

std::uint32_t templateCanFlags(const gameContent& content, std::uint32_t templateID) {
  return templateStat(content, templateID, canStat);
}

bool isPortableContainer(const gameContent& content, std::uint32_t type, std::uint32_t templateID) {
  if (type != containerIdentity) return false;
  const Item* item = content.item(templateID);
  // Both bits must be set, hence the comparison with the whole mask: flags 0x8 give 0x8 and fail,
  // flags 0x209 give 0x9 and pass.
  return item && item->Kind() == containerIdentity &&
         (templateCanFlags(content, templateID) & canCarryAndUse) == canCarryAndUse;
}

bool isStackableItem(const gameContent& content, std::uint32_t type, std::uint32_t templateID) {
  return type == plainItemIdentity && (templateCanFlags(content, templateID) & canStackable) != 0;
}

slotLabelMap emptyContainerSlots() {
  slotLabelMap slots;
  for (int n = 1; n <= 21; ++n) slots.emplace(fmt::format("slot_{}", n), std::nullopt);
  return slots;
}

const error& itemAlreadyAssigned() {
  static const error e("item is already assigned");
  return e;
}

const error& itemImportChanged() {
  static const error e("unassigned items changed before ownership was committed");
  return e;
}

// Collects all rows first, then checks that each asked id was found, and last links contents to
// their containers. The import keeps a pointer to `content`, which must outlive it.
result<itemImport> readUnassignedItems(session& s, const gameContent& content, const std::vector<std::uint32_t>& ids) {
  itemImport out;
  out.roots = ids;
  out.content = &content;
  if (ids.empty()) return out;
  auto st = s.prepare(unassignedItemsSQL(ids.size()));
  if (!st) return fail(st.error());
  int param = 0;
  // Binds the ids once for each IN list: ids 4 and 9 become parameters 1 to 4 as 4, 9, 4, 9.
  for (int round = 0; round < 2; ++round)
    for (std::uint32_t id : ids)
      if (auto err = st->bind(++param, id)) return fail(err);
  const std::set<std::uint32_t> asked(ids.begin(), ids.end());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::uint32_t id = 0, backpack = 0, slot = 0;
    bool located = false;
    itemRecord r;
    if (auto err = st->scan(id, r.Type, r.Template, r.Quality, r.Count, r.Ammo, located, backpack, slot))
      return fail(err);
    // A row can also match because its item lies in an asked container. Such an item has a
    // location by nature, so only asked ids are refused for having one.
    if (asked.contains(id) && located)
      return fail(wrapf(itemAlreadyAssigned(), "item {}: {}", id, itemAlreadyAssigned()));
    // Non-empty labels mark a record as a portable container, which the linking step below relies
    // on.
    if (isPortableContainer(content, r.Type, r.Template)) r.Slots = emptyContainerSlots();
    out.records[id] = std::move(r);
    if (located) {
      itemPlacement& p = out.placements[id];
      p.Backpack = backpack;
      p.Slot = slot;
    }
  }
  for (std::uint32_t id : ids)
    if (!out.records.contains(id)) return fail(wrapf(noRows(), "unknown item {}: {}", id, noRows()));
  // Linking waits until all rows are read, because the query sets no order and an item may arrive
  // before its container.
  for (const auto& [id, p] : out.placements) {
    // Only a portable container can hold items; contents of anything else
    // (a database from elsewhere) cannot be given an owner.
    auto container = out.records.find(p.Backpack);
    if (container == out.records.end() || container->second.Slots.empty())
      return fail(errorf("item {} lies in item {}, which is not a portable container", id, p.Backpack));
    // Stored slots count from 0 and labels from 1, so slot 0 fills "slot_1" and slot 20 fills
    // "slot_21".
    container->second.Slots[fmt::format("slot_{}", p.Slot + 1)] = id;
  }
  return out;
}

// Reads the same roots through the open transaction, so what is compared is the state the write
// would build on. Without a content pointer it falls back to gameData().
error itemImport::checkUnchanged(transaction& tx) const {
  auto again = readUnassignedItems(tx, content ? *content : gameData(), roots);
  if (!again) {
    // Removed meanwhile: the import no longer holds, as when it changed.
    if (is(again.error(), noRows())) return error::wrapping(again.error().message(), itemImportChanged());
    // An item assigned meanwhile leaves here with itemAlreadyAssigned() still wrapped, as do
    // database errors.
    return again.error();
  }
  const auto changed = [] {
    return error::wrapping("unassigned container contents changed before ownership was committed", itemImportChanged());
  };
  // With equal sizes, finding every key of one map in the other proves that both hold the same
  // keys, so one pass over each map is enough.
  if (again->records.size() != records.size() || again->placements.size() != placements.size()) return changed();
  for (const auto& [id, p] : again->placements) {
    auto it = placements.find(id);
    if (it == placements.end() || it->second != p) return changed();
  }
  // Slot labels are left out of this comparison because they are derived from the placements,
  // which were compared above.
  for (const auto& [id, r] : records) {
    auto it = again->records.find(id);
    if (it == again->records.end() || !sameItemRow(it->second, r))
      return error::wrapping(fmt::format("unassigned item {} changed before ownership was committed", id),
                             itemImportChanged());
  }
  return {};
}

}  // namespace qv
