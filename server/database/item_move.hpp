#pragma once
// The stored half of a single item move: one `item_locations` row replaced
// by another inside the writer's transaction. A move between two
// non-equipment places of one player changes exactly that row, so it needs
// none of the whole-inventory write's work.
#include "database/database_writer.hpp"
#include "database/item_records.hpp"

#include <cstdint>

namespace qv {

// Moves `item` from `source` to `destination` (only Player, Bank, Backpack
// and Slot of the placements are used; 0 is "none"). A backpack named on
// either side must still be carried by `player`. Fails, rolling back, with
// "player %d no longer carries backpack %d: %w", "remove item %d move
// source: %w", "save item %d move destination: %w" or "item %d move was not
// saved: %w".
struct itemMoveWrite final : databaseWrite {
  std::uint32_t player = 0;
  std::uint32_t item = 0;
  itemPlacement source;
  itemPlacement destination;
  error persist(transaction& tx) override;
};

}  // namespace qv
