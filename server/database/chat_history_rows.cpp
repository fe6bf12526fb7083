#include "database/chat_history_rows.hpp"

namespace qv {

error insertChatHistoryRow(transaction& tx, std::uint32_t owner, const chatHistoryRow& row, std::uint32_t keep) {
  auto place = tx.queryValue<std::int64_t>(
      "INSERT INTO chat_history (owner, place, time, channel, sender_id, sender, recipient_id, recipient, "
      "playfield, message) VALUES (?1, (SELECT coalesce(max(place), 0) + 1 FROM chat_history WHERE owner = ?1), "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING place",
      owner, row.time, row.channel, row.senderID, row.sender, row.recipientID, row.recipient, row.playfield,
      row.message);
  if (!place) return place.error();
  if (!*place) return error("chat history line was not stored");
  // Lines of the owner removed otherwise (a player's deletion) leave gaps:
  // the owner then keeps fewer, never more.
  if (**place <= keep) return {};
  return tx.exec("DELETE FROM chat_history WHERE owner = ? AND place <= ?", owner, **place - keep);
}

error trimChatHistory(transaction& tx, std::uint32_t keep) {
  // Rows are counted, not ids: an owner's bound and deletions leave gaps in
  // the ids. A bare count(*) reads only the pages of the smallest index, and
  // the surplus is found from the oldest end, a few rows per line, where the
  // newest `keep` would be a walk over all of them.
  auto rows = tx.queryValue<std::int64_t>("SELECT count(*) FROM chat_history");
  if (!rows) return rows.error();
  const std::int64_t surplus = rows->value_or(0) - std::int64_t{keep};
  if (surplus <= 0) return {};
  // Row ids only grow (a new row takes one past the largest): the lowest are
  // the oldest.
  return tx.exec("DELETE FROM chat_history WHERE id <= (SELECT id FROM chat_history ORDER BY id LIMIT 1 OFFSET ?)",
                 surplus - 1);
}

error forEachChatHistoryLine(database& db, std::uint32_t owner, std::uint32_t limit,
                             const std::function<error(const statement&)>& visit) {
  return db.forEach(
      "SELECT time, channel, sender_id, sender, recipient_id, recipient, playfield, message FROM chat_history "
      "WHERE owner = ? ORDER BY id DESC LIMIT ?",
      visit, owner, limit);
}

}  // namespace qv
