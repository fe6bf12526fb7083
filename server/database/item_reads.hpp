#pragma once
// The statements of the start-up item read: the item counter, the depleted
// world resources, the item rows, the players' inventory values, the learned
// nanos and the item locations. The item store's own code scans the values.
#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>

namespace qv {

// world.last_item_id; none when the world row is missing.
result<std::optional<std::uint32_t>> readLastItemID(database& db);

// Every depleted world resource: resource_id.
error forEachDepletedResource(database& db, const rowVisit& visit);

// Every item row: id, type, template, quality, count, ammo.
error forEachItemRow(database& db, const rowVisit& visit);

// Every player's inventory values: id, credits, map_options, map_area_1,
// map_area_2, clan_tokens, syndicate_tokens.
error forEachPlayerInventoryRow(database& db, const rowVisit& visit);

// Every learned nano in player and nano order: player_id, nano_id.
error forEachLearnedNano(database& db, const rowVisit& visit);

// Every item location in item id order: item_id, player_id, bank_player_id,
// backpack_id, corpse_id, mission_id, resource_id, position_x, position_y,
// position_z, slot, reclaim_at, and whether corpse_id names an NPC that has
// a corpse (0 or 1).
error forEachItemLocation(database& db, const rowVisit& visit);

}  // namespace qv
