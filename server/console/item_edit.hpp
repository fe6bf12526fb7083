#pragma once
// Changes of one item instance from its page: the property form (type,
// template, quality, count, ammunition and a container's places) and the
// assignment of an unassigned item to a free place of a player. Item state
// belongs to the zone that holds the item, so both run there: the request
// task only finds the holder and waits. An item that nobody holds is edited
// inside a world operation, in a temporary zone that imports it.
#include "net/http.hpp"
#include "task/error.hpp"
#include "web/player_http.hpp"

#include <cstdint>
#include <memory>

namespace qv {

class database;
struct itemImport;
struct server;

// Where the database places an item: `root` is the container holding it
// (else the item), `entity` the player whose inventory, reclaim list or bank
// holds it or its container, or the NPC whose corpse does; `mission` and
// `resource` the mission floor or world resource that does. All 0 for an
// unassigned item.
struct itemOwnerIDs {
  std::uint32_t root = 0;
  std::uint32_t entity = 0;
  std::uint32_t mission = 0;
  std::uint32_t resource = 0;
  bool operator==(const itemOwnerIDs&) const = default;
};

// One query; the database's no-rows error when the item does not exist.
result<itemOwnerIDs> itemOwner(database& db, std::uint32_t item);

// How many times an edit follows an item that keeps moving before it gives
// up with 500.
inline constexpr int maxItemEditAttempts = 100;

// The property edit, on the task that owns `zone`, which holds the item:
// reads the form into a copy of the record, checks it against the content,
// imports the unassigned items its places name, commits one item write and
// then updates the holding player live. `handedIn` is the import of a
// temporary zone (the edited item's own); null otherwise.
void editItemRecord(server& zone, zoneHTTPResponse& res, const httpRequest& req,
                    const std::shared_ptr<itemImport>& handedIn);

// The assignment, on the task that owns the zone holding the receiving
// player: form values `owner` and `destination` ("bag:slot").
void assignItem(server& zone, zoneHTTPResponse& res, const httpRequest& req);

}  // namespace qv
