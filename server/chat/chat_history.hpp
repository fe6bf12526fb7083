#pragma once
// The chat history: every delivered line is stored once for each player it
// concerns (the sender and every distinct recipient), and a chat login
// replays the newest 500 lines of its player as system messages. Nothing
// older is ever read, so each player keeps only those 500; and since the
// rows grow with the number of players in chat, the whole history keeps a
// bound of its own. Chat text is the game client's 8-bit text on the wire
// (Windows-1252) and UTF-8 in the database.
#include "chat/chat_wire.hpp"
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct chatState;
struct chatClient;

// One chat line.
struct chatHistoryEntry {
  wallTime Time{};
  std::string Channel;  // "Global", "Team", "tell", "say", "whisper", "shout" or "emote"
  std::uint32_t SenderID = 0;
  std::string Sender;
  std::uint32_t RecipientID = 0;  // a tell's recipient; else 0
  std::string Recipient;
  std::uint32_t Playfield = 0;  // a vicinity line's playfield; else 0
  std::string Message;
};

// The most lines a login replays, and the most each player keeps.
inline constexpr std::uint32_t chatHistoryReplayLimit = 500;
// The most rows the whole history keeps (one per line and player it
// concerns): 200 players' full histories, about 500 MB of the longest lines
// in plain text, however many players chat.
inline constexpr std::uint32_t chatHistoryTotalLimit = 100'000;

// The rows of one line, one per owner, all or none; each owner's lines
// beyond its newest `perOwner`, and the whole history's rows beyond its
// newest `total`, go in the same transaction (oldest first).
class chatHistoryWrite final : public databaseWrite {
 public:
  chatHistoryWrite(std::vector<std::uint32_t> o, chatHistoryEntry e) : owners(std::move(o)), entry(std::move(e)) {}
  error persist(transaction& tx) override;
  std::vector<std::uint32_t> owners;
  chatHistoryEntry entry;
  std::uint32_t perOwner = chatHistoryReplayLimit;
  std::uint32_t total = chatHistoryTotalLimit;
};

// The owners of a line's rows: the sender first, then each recipient's id in
// the given order, each id once. Linear in the recipients, so a Global line to
// thousands of clients costs no more than its rows.
std::vector<std::uint32_t> chatHistoryOwners(std::uint32_t sender,
                                             const std::vector<std::shared_ptr<chatClient>>& recipients);

// Records a delivered line for the sender and each recipient client (each id
// once, the sender first): the message converted to UTF-8, the time now.
// Waits for the database writer; a failure is only logged ("Chat history: %v").
void logChat(chatState& state, const std::vector<std::shared_ptr<chatClient>>& recipients, chatHistoryEntry entry);

// The newest lines of `owner`, oldest first, and the error of the read (none
// after a query, scan or time error; what was read when the result reported
// its error after the last row).
std::pair<std::vector<chatHistoryEntry>, error> readChatHistory(database& db, std::uint32_t owner);

// The replayed line "[History YYYY-MM-DD hh:mm:ss UTC] [channel] sender: message"
// (a tell's sender part is "sender -> recipient") as a packet 36 in Windows-1252.
chatBytes chatHistoryPacket(const chatHistoryEntry& entry);

// The game client's 8-bit text to UTF-8 and back. The bytes that Windows-1252
// leaves undefined map to the control code points of the same value; on the
// way back every code point without a byte, and every byte sequence that is
// not UTF-8, becomes "?".
std::string windows1252ToUTF8(std::string_view text);
std::string utf8ToWindows1252(std::string_view text);

}  // namespace qv
