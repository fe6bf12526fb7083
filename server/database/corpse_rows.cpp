/*
 * Writes and removes the rows of a corpse's items, and removes an NPC's character row, inside a
 * transaction the caller owns. Inserts are checked by comparing the changed row count with the
 * rows asked for; deletes and the id update use RETURNING, so a missing row becomes an error
 * rather than a silent success. Nothing here commits or rolls back.
 */
#include "database/corpse_rows.hpp"

#include <string>
#include <string_view>

namespace qv {

namespace {

constexpr std::string_view expireCorpsePlacementSQL = "DELETE FROM item_locations WHERE item_id=? RETURNING item_id";
constexpr std::string_view expireCorpseItemSQL = "DELETE FROM items WHERE id=? RETURNING id";
constexpr std::string_view deleteNPCCharacterReturningSQL = "DELETE FROM characters WHERE id=? RETURNING id";

// Runs a DELETE ... RETURNING of one id; no returned row is noRows().
error deleteCorpseRowReturning(transaction& tx, std::string_view sql, std::uint32_t id) {
  // A DELETE that matches nothing is no SQL error, so the returned id is what tells a removed row
  // from an absent one.
  auto deleted = tx.queryValue<std::int64_t>(sql, id);
  if (!deleted) return deleted.error();
  if (!*deleted) return noRows();
  return {};
}

}  // namespace

error insertCorpseDrops(transaction& tx, std::uint32_t npc, std::span<const corpseDropRow> drops) {
  if (drops.empty()) return {};
  std::string items = "INSERT INTO items (id, type, template, quality, count, ammo) VALUES ";
  std::string places = "INSERT INTO item_locations (item_id, corpse_id, slot) VALUES ";
  // Both texts get one value group per drop, the first without a leading comma; the number of
  // groups must equal the rows bound below.
  for (std::size_t i = 0; i < drops.size(); ++i) {
    items += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
    places += i ? ", (?, ?, ?)" : "(?, ?, ?)";
  }
  const auto runAll = [&](const std::string& sql, auto&& bindRow) -> error {
    auto st = tx.prepare(sql);
    if (!st) return st.error();
    // The parameter number runs on across rows instead of restarting: with two drops the item
    // statement binds 1 to 12 and the placement statement 1 to 6. Each row's values must follow
    // the column list's order.
    int param = 0;
    for (const corpseDropRow& d : drops)
      if (error err = bindRow(*st, param, d)) return err;
    if (error err = st->run()) return err;
    if (static_cast<std::size_t>(st->changes()) != drops.size())
      return errorf("corpse {} drops: stored {} of {} rows", npc, st->changes(), drops.size());
    return {};
  };
  if (error err = runAll(items, [](statement& st, int& p, const corpseDropRow& d) -> error {
        for (const std::uint32_t v : {d.id, d.type, d.templateID, d.quality, d.count, d.ammo})
          if (error err = st.bind(++p, v)) return err;
        return {};
      }))
    return err;
  return runAll(places, [npc](statement& st, int& p, const corpseDropRow& d) -> error {
    for (const std::uint32_t v : {d.id, npc, d.slot})
      if (error err = st.bind(++p, v)) return err;
    return {};
  });
}

error raiseLastItemID(transaction& tx, std::uint32_t id) {
  // max() keeps the counter from going down: a stored 500 stays 500 for id 480 and becomes 510 for
  // id 510.
  auto row =
      tx.queryValue<std::int64_t>("UPDATE world SET last_item_id=max(last_item_id, ?) WHERE id=1 RETURNING id", id);
  if (!row) return row.error();
  return *row ? error() : noRows();
}

error deleteExpiredCorpseItems(transaction& tx, std::span<const std::uint32_t> ids) {
  // The first id without a row ends the work, leaving earlier deletions pending in the caller's
  // transaction.
  for (const std::uint32_t id : ids)
    if (error err = deleteCorpseRowReturning(tx, expireCorpsePlacementSQL, id))
      return wrapf(err, "expire item {} placement: {}", id, err.message());
  for (const std::uint32_t id : ids)
    if (error err = deleteCorpseRowReturning(tx, expireCorpseItemSQL, id))
      return wrapf(err, "expire item {}: {}", id, err.message());
  return {};
}

error deleteNPCCharacterRow(transaction& tx, std::uint32_t id) {
  return deleteCorpseRowReturning(tx, deleteNPCCharacterReturningSQL, id);
}

}  // namespace qv
