#pragma once
// Stored item values: an item instance's record, its slot label maps, where
// it lies (`itemPlacement`, one `item_locations` row), items lying in the
// world, and the console's import of unassigned items, which the item write
// checks again inside its own transaction.
#include "database/database_writer.hpp"
#include "database/sql.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct gameContent;

// Slot label to the item it holds; a present label without an id is an
// empty slot.
using slotLabelMap = std::map<std::string, std::optional<std::uint32_t>>;

// One item instance, keyed by its id elsewhere.
struct itemRecord {
  std::uint32_t Type = 0;
  std::uint32_t Template = 0;
  std::uint32_t Quality = 0;
  std::uint16_t Count = 0;
  std::uint32_t Ammo = 0;
  slotLabelMap Slots;  // a portable container's contents; empty for other items
  bool operator==(const itemRecord&) const = default;
};
// The fields that make an item row: everything but the slot labels.
bool sameItemRow(const itemRecord& a, const itemRecord& b);

// An item lying in the world: in a mission's private world or as a world
// resource's pick-up.
struct worldItem {
  std::uint32_t mission = 0;
  std::uint32_t resource = 0;
  std::array<float, 3> position{};
  bool operator==(const worldItem&) const = default;
};

// One `item_locations` row. Exactly one owner field is non-zero (0 stands
// for NULL); ReclaimAt is RFC 3339 UTC text, empty for NULL.
struct itemPlacement {
  std::uint32_t Player = 0;
  std::uint32_t Bank = 0;
  std::uint32_t Backpack = 0;
  std::uint32_t Corpse = 0;
  std::uint32_t Mission = 0;
  std::uint32_t Resource = 0;
  std::uint32_t Slot = 0;
  std::array<float, 3> Position{};
  std::string ReclaimAt;
  bool operator==(const itemPlacement&) const = default;
};

// The first value of `stat` in a template's item record; 0 for an unknown
// template or one without the stat.
std::uint32_t templateStat(const gameContent& content, std::uint32_t templateID, std::uint32_t stat);
// The `can` flags of a template (its stat 30).
std::uint32_t templateCanFlags(const gameContent& content, std::uint32_t templateID);
// Type 51017, a template of kind 51017 whose `can` flags hold Carry and Use.
bool isPortableContainer(const gameContent& content, std::uint32_t type, std::uint32_t templateID);
// Type 51005 and the Stackable `can` flag (bit 9).
bool isStackableItem(const gameContent& content, std::uint32_t type, std::uint32_t templateID);
// The 21 empty labels "slot_1" … "slot_21" of a portable container.
slotLabelMap emptyContainerSlots();

// Items the console took from the unassigned items (rows without a location)
// for an edit: the asked ids, their records (containers with their labels)
// and the placements of the items inside the asked containers.
struct itemImport final : databaseWrite {
  std::vector<std::uint32_t> roots;
  std::map<std::uint32_t, itemRecord> records;
  std::map<std::uint32_t, itemPlacement> placements;
  // Tells portable containers apart when the items are read again.
  const gameContent* content = nullptr;

  // Reads the roots again inside the write's transaction and fails unless
  // they are still unassigned and as they were read; writes nothing.
  error persist(transaction& tx) override { return checkUnchanged(tx); }
  error checkUnchanged(transaction& tx) const;
};

// "item is already assigned" (compare with `is`).
const error& itemAlreadyAssigned();

// Wrapped by the re-check of an import (compare with `is`) when its items
// were changed, moved or removed since they were read; an item assigned
// meanwhile fails with itemAlreadyAssigned instead.
const error& itemImportChanged();

// The unassigned items `ids` with the contents of those that are containers;
// an asked item that has a location fails "item %d: %w" (itemAlreadyAssigned),
// one that does not exist "unknown item %d: %w" (noRows).
result<itemImport> readUnassignedItems(session& s, const gameContent& content, const std::vector<std::uint32_t>& ids);

}  // namespace qv
