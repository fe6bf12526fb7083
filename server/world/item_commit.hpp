#pragma once
// Turning an edited item store into stored and live state: `validate` checks
// the item state's global invariants, `writeItemStore` commits the store's
// difference through the database writer, and only after that commit
// `applyItemWrite` copies the result into the zone. A failure anywhere
// leaves the zone exactly as it was.
#include "world/item_store.hpp"
#include "world/item_write.hpp"
#include "world/state.hpp"

namespace qv {

struct gameContent;

// `validate` of the item store: every item assigned at most once, records
// that are valid instances, containers holding only plain items, world items
// and depletions well formed. The first failure is returned; changes nothing.
error validate(const gameContent& content, const itemStore& store);

// `writeItemStore`: validates the store, normalises container labels,
// prepares the write, commits it (blocking on the zone task) and applies it.
// Never installs an inventory or an edited character's values: the caller
// does that once this succeeded.
error writeItemStore(server& s, itemStore store);

// `applyItemWrite`: installs a committed write in the zone (saved NPC copies,
// placements, active NPCs, items, world items, depletions, spawned NPCs,
// mission changes, corpse loot). An error of the mission installation comes
// after everything else was applied.
error applyItemWrite(server& s, const itemStore& store, const itemWrite& w);

}  // namespace qv
