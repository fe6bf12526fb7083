#pragma once
// The statements of a corpse's end and of a respawn: the corpse's remaining
// items deleted with their placements, and the character row of an NPC that
// leaves the world (its npcs, tally and nano rows go with it by cascade).
#include "database/sql.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace qv {

// One dropped item of a corpse: id, type, template, quality, count, ammo, slot.
struct corpseDropRow {
  std::uint32_t id = 0, type = 0, templateID = 0, quality = 0, count = 0, ammo = 0, slot = 0;
};

// Inserts the items dropped onto the corpse of `npc` and their placements,
// each as one statement of all rows; every row must be inserted.
error insertCorpseDrops(transaction& tx, std::uint32_t npc, std::span<const corpseDropRow> drops);

// Raises world.last_item_id to at least `id` (the highest id of the drops);
// noRows() when the world row is missing.
error raiseLastItemID(transaction& tx, std::uint32_t id);

// Deletes the placement of each id, in order, then each item row, in order;
// every statement must remove its row. Fails with "expire item %d placement:
// %w" or "expire item %d: %w".
error deleteExpiredCorpseItems(transaction& tx, std::span<const std::uint32_t> ids);

// Deletes an NPC's character row; a missing row fails with noRows().
error deleteNPCCharacterRow(transaction& tx, std::uint32_t id);

}  // namespace qv
