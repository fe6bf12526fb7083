/*
 * Loads, removes and stores buddy rows, each keyed by the pair of player and buddy; the direction
 * counts, so (1, 2) and (2, 1) are separate rows.
 */
#include "database/buddy_rows.hpp"

namespace qv {

error forEachBuddy(database& db, const rowVisit& visit) {
  return db.forEach("SELECT player_id, buddy_id, metadata FROM buddies", visit);
}

result<std::int64_t> deleteBuddy(transaction& tx, std::uint32_t player, std::uint32_t buddy) {
  return tx.execCount("DELETE FROM buddies WHERE player_id = ? AND buddy_id = ?", player, buddy);
}

result<std::int64_t> upsertBuddy(transaction& tx, std::uint32_t player, std::uint32_t buddy, const blob& metadata) {
  // The conflict target relies on that pair being unique in the table.
  return tx.execCount(
      "INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (?, ?, ?) "
      "ON CONFLICT(player_id, buddy_id) DO UPDATE SET metadata = excluded.metadata",
      player, buddy, metadata);
}

}  // namespace qv
