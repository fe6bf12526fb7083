/*
 * Stores a death in the caller's transaction as a character update, an effect cleanup and the
 * reclaim times. A count mismatch returns an error after earlier statements have run, so the
 * caller must roll back.
 */
#include "database/player_death.hpp"

#include "database/sql.hpp"

namespace qv {

error playerDeathWrite::persist(transaction& tx) {
  auto changed = tx.execCount("UPDATE characters SET health=0, nano=?, nano_reserved=0, experience=? WHERE id=?", nano,
                              experience, player);
  if (!changed) return changed.error();
  if (*changed != 1) return errorf("player {} death update affected {} rows", player, *changed);
  auto removed = tx.execCount("DELETE FROM active_nanos WHERE character_id=?", player);
  if (!removed) return removed.error();
  // The count must match the stored rows exactly: three rows against an effectCount of 2 fail the
  // death.
  if (static_cast<std::size_t>(*removed) != effectCount)
    return errorf("player {} death removed {} of {} active nanos", player, *removed, effectCount);
  for (const auto& [item, at] : reclaim) {
    auto marked =
        tx.execCount("UPDATE item_locations SET reclaim_at=? WHERE item_id=? AND player_id=?", at, item, player);
    if (!marked) return marked.error();
    // An item no longer placed with this player matches no row and fails the write.
    if (*marked != 1) return errorf("reclaim item {} placement update affected {} rows", item, *marked);
  }
  return {};
}

}  // namespace qv
