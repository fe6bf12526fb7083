#pragma once
// The statements on the buddies table that the chat task runs, named so that
// chat holds no SQL.
#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/error.hpp"

#include <cstdint>

namespace qv {

// Every buddy row: player id, buddy id, metadata (a blob).
error forEachBuddy(database& db, const rowVisit& visit);

// Removes one buddy row; the number of rows removed.
result<std::int64_t> deleteBuddy(transaction& tx, std::uint32_t player, std::uint32_t buddy);

// Adds a buddy row, or replaces the metadata of the row that is there; the
// number of rows changed.
result<std::int64_t> upsertBuddy(transaction& tx, std::uint32_t player, std::uint32_t buddy, const blob& metadata);

}  // namespace qv
