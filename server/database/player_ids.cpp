#include "database/player_ids.hpp"

#include "database/player_deletion.hpp"
#include "database/value_forms.hpp"
#include "task/log.hpp"

#include <set>

namespace qv {

namespace {

error givePlayerIDBack(transaction& tx, std::uint32_t id) {
  if (error err = tx.exec("DELETE FROM player_id_reservations WHERE id = ?", id)) return err;
  return tx.exec(
      "INSERT OR IGNORE INTO free_player_ids (id) SELECT ?1 WHERE ?1 BETWEEN 1 AND 999999 "
      "AND NOT EXISTS (SELECT 1 FROM characters WHERE id = ?1)",
      id);
}

}  // namespace

error playerIDReturn::persist(transaction& tx) {
  for (const std::uint32_t id : ids) {
    if (error err = givePlayerIDBack(tx, id)) return err;
  }
  return {};
}

error playerIDReservationUse::persist(transaction& tx) {
  return tx.exec("DELETE FROM player_id_reservations WHERE id = ?", id);
}

error returnUnusedPlayerIDReservations(transaction& tx) {
  if (error err =
          tx.exec("INSERT OR IGNORE INTO free_player_ids (id) SELECT r.id FROM player_id_reservations r "
                  "WHERE r.id BETWEEN 1 AND 999999 AND NOT EXISTS (SELECT 1 FROM characters c WHERE c.id = r.id)")) {
    return err;
  }
  return tx.exec("DELETE FROM player_id_reservations");
}

result<std::vector<std::uint32_t>> absentPasswordlessPlayers(database& db, wallTime before, std::size_t limit) {
  std::vector<std::uint32_t> ids;
  error err = db.forEach(
      "SELECT c.id FROM characters c JOIN players p ON p.id = c.id "
      "WHERE c.id < 1000000 AND length(c.password_hash) = 0 "
      "AND substr(p.last_connected_at, 1, 4) <> '0001' AND p.last_connected_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM team_members m WHERE m.player_id = c.id) "
      "AND NOT EXISTS (SELECT 1 FROM teams t WHERE t.leader_id = c.id) "
      "ORDER BY p.last_connected_at, c.id LIMIT ?",
      [&ids](const statement& row) -> error {
        std::uint32_t id = 0;
        if (error e = row.scan(id)) return e;
        ids.push_back(id);
        return {};
      },
      formatDatabaseTime(before), static_cast<std::int64_t>(limit));
  if (err) return fail(err);
  return ids;
}

result<std::size_t> expireAbsentPasswordlessPlayers(database& db, const databaseWriter& writer, wallTime now,
                                                    std::size_t batch) {
  const wallTime before = now - passwordlessPlayerLifetime;
  std::size_t expired = 0;
  std::set<std::uint32_t> kept;  // failed once: not tried again
  for (;;) {
    auto ids = absentPasswordlessPlayers(db, before, batch + kept.size());
    if (!ids) return fail(ids.error());
    std::size_t tried = 0;
    for (const std::uint32_t id : *ids) {
      if (kept.contains(id)) continue;
      ++tried;
      auto deletion = std::make_shared<playerDeletion>(id);
      error err = deletion->load(db);
      if (!err) {
        // The id comes back once the character is gone, in the same commit.
        databaseBatch removal({deletion, std::make_shared<playerIDReturn>(std::vector<std::uint32_t>{id})});
        err = writer.commit(removal);
      }
      if (err) {
        logf("Expiring player {} without a password: {}", id, err);
        kept.insert(id);
        continue;
      }
      ++expired;
    }
    if (tried == 0) return expired;
  }
}

}  // namespace qv
