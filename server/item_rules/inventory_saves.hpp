#pragma once
// The three ways an item feature stores a changed inventory: the whole
// inventory (`saveInventory`), the inventory with an item's effect on a
// character's vitals and a skill lock (`saveItemEffect`), and one item moved
// between two non-equipment places (`moveInventoryItem`). Each validates the
// new inventory, writes it through the database writer and only then
// installs it; on any failure the live character keeps everything it had.
// Zone task only; each waits for the writer's answer.
#include "database/item_records.hpp"
#include "database/persistence.hpp"
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// Replaces the character's inventory through the item store. After the
// commit the collision body and wear effects follow the items that left or
// came (by id and slot), and health and nano are lowered to maxima that fell.
error saveInventory(server& zone, character& c, playerInventory inventory);

// Replaces the user's inventory, the target's vitals and one skill lock in
// one write. Installs the values as given: no wear effects, no clamping.
error saveItemEffect(server& zone, character& user, character& target, playerInventory inventory,
                     const playerVitals& vitals, const skillLockUpdate& lock);

// Moves one item, already in its new place in `inventory`, from `source` to
// `destination` (general inventory, bank or backpack slots) with a write of
// that one location row; then the zone's backpack records and placement and
// the character's inventory follow. No wear effects or messages.
error moveInventoryItem(server& zone, character& c, std::uint32_t item, playerInventory inventory,
                        const itemPlacement& source, const itemPlacement& destination);

}  // namespace qv
