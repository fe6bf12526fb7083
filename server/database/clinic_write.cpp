/*
 * Saves the credits, health, nano and active effects of one player in the transaction it is given,
 * then reads the three numbers back, so that a missing row or a differing value becomes an error.
 */
#include "database/clinic_write.hpp"

#include "database/player_write.hpp"
#include "database/sql.hpp"

#include <array>

namespace qv {

error clinicWrite::persist(transaction& tx) {
  if (error err = updateRecord(tx, "players", player, "credits", std::array<sqlValue, 1>{credits})) return err;
  if (error err = updateRecord(tx, "characters", player, "health, nano", std::array<sqlValue, 2>{health, nano}))
    return err;
  if (error err = writeActiveNanos(tx, player, effects, now)) return err;
  // The join needs the player in both tables, and IS treats NULL as an ordinary value to compare.
  auto back = tx.queryValue<std::int64_t>(
      "SELECT id FROM characters JOIN players USING(id) WHERE id=? AND (credits, health, nano) IS (?, ?, ?)", player,
      credits, health, nano);
  if (!back) return wrapf(back.error(), "clinic outcome for player {} was not saved: {}", player, back.error());
  if (!*back) return wrapf(noRows(), "clinic outcome for player {} was not saved: {}", player, noRows());
  return {};
}

}  // namespace qv
