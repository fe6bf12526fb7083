/*
 * Finds an item's holder by joining its location with that of its container. For item 7 in
 * backpack 5 carried by player 3, the item's own row names no player, so the container's row
 * supplies it: root 5, entity 3.
 */
#include "database/item_holder.hpp"

namespace qv {

result<itemHolderIDs> itemHolder(database& db, std::uint32_t item) {
  itemHolderIDs out;
  bool found = false;
  const error err = db.forEach(
      "SELECT COALESCE(l.backpack_id, i.id), "
      "COALESCE(l.player_id, l.bank_player_id, l.corpse_id, c.player_id, c.bank_player_id, c.corpse_id, 0), "
      "COALESCE(l.mission_id, c.mission_id, 0), COALESCE(l.resource_id, c.resource_id, 0) "
      "FROM items AS i LEFT JOIN item_locations AS l ON l.item_id = i.id "
      "LEFT JOIN item_locations AS c ON c.item_id = l.backpack_id WHERE i.id = ?",
      [&](const statement& row) {
        found = true;
        return row.scan(out.root, out.entity, out.mission, out.resource);
      },
      item);
  if (err) return fail(err);
  // An unassigned item still yields a row.
  if (!found) return fail(noRows());
  return out;
}

}  // namespace qv
