#pragma once
// Changes of one item instance from its page: the property form (type,
// template, quality, count, ammunition and a container's places) and the
// assignment of an unassigned item to a free place of a player. Item state
// belongs to the task that owns the item, so both run there, reached along
// the owner road by the owner adapter (web/owner_http.hpp): the edit by the
// item's key, the assignment by the receiving player's. An item that nobody
// holds is edited inside a world operation, in a temporary zone that imports it.
#include "console/forms.hpp"
#include "console/inventory_tables.hpp"
#include "console/item_admin.hpp"
#include "task/error.hpp"
#include "web/page.hpp"
#include "web/page_routes.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace qv {

struct server;

// An item edit as its path and form name it, read once per request.
struct itemEditRequest {
  std::uint32_t id = 0;
  bool assign = false;  // action=assign
  formValues form;      // the property form
  // The assignment's receiving player and place.
  std::uint32_t owner = 0;
  controlItemSlot destination;
  // The unassigned items the edit may import, read ahead on the request side
  // (readItemImports): the zone's task reads no database.
  itemReads reads;
};

// Reads the request: nullopt with the refusal (400) in `res` when its item,
// form or assignment is malformed. `routed`: the assignment goes to the
// receiving player's zone, so an owner that is no player id is refused
// first, on its own.
std::optional<itemEditRequest> readItemEdit(const pageRequest& req, pageResponse& res, bool routed = false);

// Reads ahead the unassigned items the edit names (the assigned item, or the
// ids of a container's places), so that the owner's task does not.
void readItemImports(const server& srv, itemEditRequest& edit);

// The property edit, on the task that owns `zone`, which holds the item:
// checks the form against a copy of the record and the content, imports the
// unassigned items its places name, commits one item write and then updates
// the holding player live. `handedIn` is the import of a temporary zone (the
// edited item's own); null otherwise.
void editItemRecord(server& zone, pageResponse& res, const pageRequest& req, const itemEditRequest& edit,
                    const std::shared_ptr<itemImport>& handedIn);

// The assignment, on the task that owns the zone holding the receiving player.
void assignItem(server& zone, pageResponse& res, const pageRequest& req, const itemEditRequest& edit);

}  // namespace qv
