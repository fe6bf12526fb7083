/*
 * Runs the console's fixed SQL: one player's account facts, a row-by-row walk over the stored
 * players, and a count of items.
 */
#include "database/console_rows.hpp"

namespace qv {

result<playerAccountFacts> readPlayerAccount(database& db, std::uint32_t id) {
  auto s = db.read();
  if (!s) return fail(s.error());
  // Both tables must hold the id, or the inner join yields no row and the caller gets noRows().
  // EXISTS keeps the result at one row however many bans match.
  auto st = s->query(
      "SELECT length(password_hash)>0, last_ip, EXISTS(SELECT 1 FROM player_bans WHERE player_id=players.id) "
      "FROM characters JOIN players USING(id) WHERE id=?",
      id);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(noRows());
  playerAccountFacts facts;
  if (error err = st->scan(facts.adopted, facts.lastIP, facts.banned)) return fail(err);
  return facts;
}

error forEachStoredPlayer(database& db, const rowVisit& visit) {
  return db.forEach(
      "SELECT c.id, c.name, c.title, c.playfield, p.last_ip, p.connected_seconds, p.last_connected_at "
      "FROM characters c JOIN players p ON p.id = c.id ORDER BY c.id",
      visit);
}

result<std::optional<std::int64_t>> countItems(database& db) {
  return db.queryValue<std::int64_t>("SELECT COUNT(*) FROM items");
}

}  // namespace qv
