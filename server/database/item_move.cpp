/*
 * Replaces one location row in four steps: check the backpacks, delete the source row, insert the
 * destination row, read it back. Each step that finds no row fails with a wrapped noRows(), and
 * that error makes the writer undo the steps before it.
 */
#include "database/item_move.hpp"

#include <optional>

namespace qv {

namespace {

// Placements write "no owner" as 0 while the table stores NULL, so every owner id is converted
// before it is bound.
std::optional<std::uint32_t> owner(std::uint32_t id) {
  return id == 0 ? std::nullopt : std::optional<std::uint32_t>(id);
}

// The unreclaimed row of the item at exactly this place. `IS` compares a
// missing owner with a missing owner as equal.
constexpr const char* findPlaced =
    "SELECT item_id FROM item_locations WHERE item_id = ? AND player_id IS ? AND bank_player_id IS ? "
    "AND backpack_id IS ? AND slot = ? AND reclaim_at IS NULL";

result<std::optional<std::int64_t>> placed(transaction& tx, std::uint32_t item, const itemPlacement& p) {
  return tx.queryValue<std::int64_t>(findPlaced, item, owner(p.Player), owner(p.Bank), owner(p.Backpack), p.Slot);
}

}  // namespace

error itemMoveWrite::persist(transaction& tx) {
  // Both ends are checked before anything changes. The backpack must lie directly with the player
  // and not be waiting for reclaim, so one in the bank does not pass.
  for (const itemPlacement* p : {&source, &destination}) {
    if (p->Backpack == 0) continue;
    auto carried = tx.queryValue<std::int64_t>(
        "SELECT item_id FROM item_locations WHERE item_id = ? AND player_id = ? AND reclaim_at IS NULL", p->Backpack,
        player);
    if (!carried)
      return wrapf(carried.error(), "player {} no longer carries backpack {}: {}", player, p->Backpack,
                   carried.error());
    if (!*carried) return wrapf(noRows(), "player {} no longer carries backpack {}: {}", player, p->Backpack, noRows());
  }
  // The old place is part of the condition, so a move prepared from an outdated source deletes
  // nothing and fails here. Deleting before inserting also means the item never has two rows.
  auto removed = tx.queryValue<std::int64_t>(
      "DELETE FROM item_locations WHERE item_id = ? AND player_id IS ? AND bank_player_id IS ? AND backpack_id IS ? "
      "AND slot = ? AND reclaim_at IS NULL RETURNING item_id",
      item, owner(source.Player), owner(source.Bank), owner(source.Backpack), source.Slot);
  if (!removed) return wrapf(removed.error(), "remove item {} move source: {}", item, removed.error());
  if (!*removed) return wrapf(noRows(), "remove item {} move source: {}", item, noRows());
  auto saved = tx.queryValue<std::int64_t>(
      "INSERT INTO item_locations (item_id, player_id, bank_player_id, backpack_id, slot) VALUES (?, ?, ?, ?, ?) "
      "RETURNING item_id",
      item, owner(destination.Player), owner(destination.Bank), owner(destination.Backpack), destination.Slot);
  if (!saved) return wrapf(saved.error(), "save item {} move destination: {}", item, saved.error());
  if (!*saved) return wrapf(noRows(), "save item {} move destination: {}", item, noRows());
  // Reads the row back by its full destination, so success means the item is stored at exactly
  // that place.
  auto back = placed(tx, item, destination);
  if (!back) return wrapf(back.error(), "item {} move was not saved: {}", item, back.error());
  if (!*back) return wrapf(noRows(), "item {} move was not saved: {}", item, noRows());
  return {};
}

}  // namespace qv
