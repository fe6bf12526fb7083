#pragma once
// The console's character editor: one record with everything the editor shows
// of a player character (profile, position with its return door, vitals and
// the references of its items), filled from a live character, and turned
// back into a new live character (without items: the console applies those
// separately).
#include "database/persistence.hpp"
#include "stats/stats.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

namespace qv {

struct characterEditor {
  playerProfile Profile;
  playerPosition Position;  // the return door only when its playfield is not 0
  playerVitals Vitals;
  inventoryReferences Inventory;
  slotLabelMap Equipment;
  slotLabelMap Bank;
  bool operator==(const characterEditor&) const = default;
};

// `editor` of `character`.
characterEditor editor(const statContent& t, const character& c);

// `character` of `characterEditor`: a new character from the profile,
// position and vitals; the item references are not read.
character characterOf(const statContent& t, const characterEditor& e);

}  // namespace qv
