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
  // Row ids only grow (a new row takes one past the largest), so the rows
  // within `keep` of the newest id are the newest `keep` stored, and the ones
  // before them go in one step of the primary key.
  return tx.exec("DELETE FROM chat_history WHERE id <= (SELECT max(id) FROM chat_history) - ?", keep);
}

error forEachChatHistoryLine(database& db, std::uint32_t owner, std::uint32_t limit,
                             const std::function<error(const statement&)>& visit) {
  return db.forEach(
      "SELECT time, channel, sender_id, sender, recipient_id, recipient, playfield, message FROM chat_history "
      "WHERE owner = ? ORDER BY id DESC LIMIT ?",
      visit, owner, limit);
}

}  // namespace qv
