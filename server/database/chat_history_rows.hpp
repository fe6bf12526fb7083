#pragma once
// The stored rows of the chat history: one per line and owner (the sender
// and every distinct recipient), each with its place in its owner's history,
// so that keeping an owner's newest lines costs one index step per line.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// One line as stored; the time in RFC 3339, the text in UTF-8.
struct chatHistoryRow {
  std::string time;
  std::string channel;
  std::uint32_t senderID = 0;
  std::string sender;
  std::uint32_t recipientID = 0;
  std::string recipient;
  std::uint32_t playfield = 0;
  std::string message;
};

// Stores `row` as the newest line of `owner`, and removes that owner's lines
// beyond the newest `keep` (keep > 0).
error insertChatHistoryRow(transaction& tx, std::uint32_t owner, const chatHistoryRow& row, std::uint32_t keep);

// Removes the oldest rows of the whole history beyond its newest `keep`
// (keep > 0), whoever owns them. Rows removed otherwise (an owner's own
// bound, a deletion) are not counted: the newest `keep` rows stored remain.
error trimChatHistory(transaction& tx, std::uint32_t keep);

// The newest `limit` lines of `owner`, newest first: time, channel, sender_id,
// sender, recipient_id, recipient, playfield, message.
error forEachChatHistoryLine(database& db, std::uint32_t owner, std::uint32_t limit,
                             const std::function<error(const statement&)>& visit);

}  // namespace qv
