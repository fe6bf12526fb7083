#pragma once
// The console's view of item instances: one consistent read of every item
// with its place and a readable location, the inventory of one player
// rebuilt from that read, the same locations computed from one zone's
// memory, the import of unassigned items into a zone's edit, and the write
// that stores a new item belonging to nobody.
#include "database/database_writer.hpp"
#include "database/item_records.hpp"
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

struct gameContent;
class database;

// Where an item is, for display. An empty label means unassigned.
struct itemLocation {
  std::uint32_t owner = 0;      // the player holding it, directly or through a container
  std::uint32_t container = 0;  // the container item holding it
  std::string label;
  bool operator==(const itemLocation&) const = default;
};

// Every item instance as the database holds it, read in one transaction.
struct itemAdminSnapshot {
  std::map<std::uint32_t, itemRecord> records;
  std::map<std::uint32_t, itemLocation> locations;
  std::map<std::uint32_t, std::string> names;  // player id to name
  std::map<std::uint32_t, itemPlacement> placements;
};

// `adminItems`: the snapshot of the world database. Runs on a request task;
// touches no zone state.
result<itemAdminSnapshot> adminItems(database& db, const gameContent& content);

// `inventory` of the snapshot: the items, bank and container contents of
// player `player` (reclaim entries left out), items and bank by id.
playerInventory inventory(const itemAdminSnapshot& snapshot, std::uint32_t player);

// `itemLocations` of the zone: the location of every item it holds in
// memory. Zone task only.
std::map<std::uint32_t, itemLocation> itemLocations(const server& zone);

// `importItems` of the zone: the unassigned items among `ids` that the zone
// does not hold, read with their containers' contents in one transaction;
// none when the zone holds them all (the database is not touched then).
result<std::shared_ptr<itemImport>> importItems(const server& zone, const std::vector<std::uint32_t>& ids);

// The reads of importItems made ahead, on the request side, so that the
// zone's task never waits on the database: each asked id's own
// readUnassignedItems (its record and, for a container, its contents or the
// error it answered), all in one transaction.
using itemReads = std::map<std::uint32_t, result<itemImport>>;
itemReads readUnassignedEach(database* db, const gameContent& content, const std::vector<std::uint32_t>& ids);

// importItems of the zone from reads made ahead: the unassigned items among
// `ids` that the zone does not hold, as one import; none when the zone holds
// them all. A needed id whose read failed answers that read's error; one that
// was not read, an error saying so. The item write checks the import again.
result<std::shared_ptr<itemImport>> importRead(const server& zone, const std::vector<std::uint32_t>& ids,
                                               const itemReads& reads);

// `includeImported` of the store: attaches the import (checked again by the
// item write) and adds its records, raising LastID to the highest of them.
void includeImported(itemStore& store, std::shared_ptr<const itemImport> imported);

// Stores a new item that belongs to nobody: validated alone, inserted, and
// the world's last item id raised to it. "item %d allocation was not saved"
// when the database does not answer with the id and a last id at least as
// high.
struct unassignedItemWrite final : databaseWrite {
  std::uint32_t id = 0;
  itemRecord record;
  const gameContent* content = nullptr;  // null: the process-wide content
  error persist(transaction& tx) override;
};

}  // namespace qv
