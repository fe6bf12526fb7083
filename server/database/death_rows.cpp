/*
 * Runs the writes of a death as single statements in the caller's transaction. An id that matches
 * nothing is no error here but a count of 0, which for the effects just means none were stored.
 */
#include "database/death_rows.hpp"

namespace qv {

result<std::int64_t> storeDeathVitals(transaction& tx, std::uint32_t player, std::uint32_t nano,
                                      std::uint32_t experience) {
  return tx.execCount("UPDATE characters SET health=0, nano=?, nano_reserved=0, experience=? WHERE id=?", nano,
                      experience, player);
}

result<std::int64_t> removeDeathEffects(transaction& tx, std::uint32_t player) {
  return tx.execCount("DELETE FROM active_nanos WHERE character_id=?", player);
}

result<std::int64_t> storeReclaimTime(transaction& tx, std::uint32_t player, std::uint32_t item,
                                      const std::string& at) {
  // Matching player_id too keeps the time off an item that this player does not hold.
  return tx.execCount("UPDATE item_locations SET reclaim_at=? WHERE item_id=? AND player_id=?", at, item, player);
}

}  // namespace qv
