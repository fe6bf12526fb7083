#pragma once
// The world's item state read at start: `readItems` makes a raw image of the
// database as an item store (and the whole world's placement map);
// `loadItems` checks it with the same rules as every item write and installs
// it in the loading `server` and its players.
#include "world/item_store.hpp"
#include "world/state.hpp"

namespace qv {

// `readItems`: six queries over the database handle into a store holding
// LastID, Items, Players, Corpses, WorldItems and DepletedResources, routing
// each stored location into its map. Replaces `s.itemPlacements` with every
// stored placement, also when it then fails. Fails with "unknown depleted
// resource %d", "item %d has unknown world resource %d", "item %d belongs to
// unknown corpse %d", "item %d lies in backpack %d, which is not a portable
// container", or a read or time parse error.
result<itemStore> readItems(server& s);

// `loadItems`: reads, validates and installs the stored item state; players
// of the store must be loaded player characters ("inventory belongs to
// unknown player %d").
error loadItems(server& s);

}  // namespace qv
