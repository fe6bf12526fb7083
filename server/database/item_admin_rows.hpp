#pragma once
// The statements of the console's item views and of the write that stores an
// item belonging to nobody, named so that their callers hold no SQL.
#include "database/item_records.hpp"
#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace qv {

// Runs `body` on a reading connection inside one read transaction, so that
// everything it reads is one snapshot: BEGIN, the body, COMMIT. A failing body
// or COMMIT rolls the transaction back and is the error.
error readInOneTransaction(database& db, const std::function<error(session&)>& body);

// Every item with its place (zeros and an empty reclaim time where it has
// none): id, type, template, quality, count, ammo, player_id, bank_player_id,
// backpack_id, corpse_id, mission_id, resource_id, slot, reclaim_at.
result<statement> adminItemRows(session& s);

// Every stored player's name: id, name.
error forEachPlayerName(session& s, const rowVisit& visit);

// Inserts the item row `id` with the record's own columns; the id inserted,
// none when the database answered no row.
result<std::optional<std::uint32_t>> insertItemRow(transaction& tx, std::uint32_t id, const itemRecord& record);

// Raises world.last_item_id to `id`, never lowering it; the last id after the
// update, none when the world row is missing.
result<std::optional<std::uint32_t>> raiseLastItemIDTo(transaction& tx, std::uint32_t id);

}  // namespace qv
