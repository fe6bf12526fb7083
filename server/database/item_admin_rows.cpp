/*
 * Holds the SQL of the item views together with the snapshot wrapper for reads and the two
 * statements that store a new item. The reads take a session, so several can share one snapshot,
 * while the writes need the caller's transaction.
 */
#include "database/item_admin_rows.hpp"

namespace qv {

error readInOneTransaction(database& db, const std::function<error(session&)>& body) {
  auto s = db.read();
  if (!s) return s.error();
  if (error err = s->exec("BEGIN")) return err;
  if (error err = body(*s)) {
    (void)s->exec("ROLLBACK");
    return err;
  }
  if (error err = s->exec("COMMIT")) {
    (void)s->exec("ROLLBACK");
    return err;
  }
  return {};
}

// The LEFT JOIN keeps items without a location, and COALESCE turns their NULLs into 0 or empty
// text.
result<statement> adminItemRows(session& s) {
  return s.query(
      "SELECT items.id, items.type, items.template, items.quality, items.count, items.ammo, "
      "COALESCE(l.player_id, 0), COALESCE(l.bank_player_id, 0), COALESCE(l.backpack_id, 0), "
      "COALESCE(l.corpse_id, 0), COALESCE(l.mission_id, 0), COALESCE(l.resource_id, 0), COALESCE(l.slot, 0), "
      "COALESCE(l.reclaim_at, '') FROM items LEFT JOIN item_locations AS l ON l.item_id = items.id");
}

error forEachPlayerName(session& s, const rowVisit& visit) {
  return s.forEach("SELECT id, name FROM characters JOIN players USING(id)", visit);
}

result<std::optional<std::uint32_t>> insertItemRow(transaction& tx, std::uint32_t id, const itemRecord& record) {
  return tx.queryValue<std::uint32_t>(
      "INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, ?, ?, ?, ?, ?) RETURNING id", id,
      record.Type, record.Template, record.Quality, record.Count, record.Ammo);
}

result<std::optional<std::uint32_t>> raiseLastItemIDTo(transaction& tx, std::uint32_t id) {
  // With 50 stored, an id of 40 leaves 50 and an id of 60 makes it 60.
  return tx.queryValue<std::uint32_t>(
      "UPDATE world SET last_item_id=max(last_item_id, ?) WHERE id=1 RETURNING last_item_id", id);
}

}  // namespace qv
