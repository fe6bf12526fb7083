/*
 * Stores delivered chat lines and turns them back into packets for the replay. On the way in,
 * logChat converts the message to UTF-8, stamps the time, works out the owners and commits one
 * chatHistoryWrite. On the way out, chatHistoryPackets reads a player's lines through
 * readChatHistory and formats each with chatHistoryPacket, which converts the text back to
 * Windows-1252.
 */
#include "chat/chat_history.hpp"

#include "chat/chat_client.hpp"
#include "chat/chat_state.hpp"
#include "database/chat_history_rows.hpp"
#include "database/value_forms.hpp"
#include "task/log.hpp"
#include "task/text.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_set>

namespace qv {

namespace {

// The code points of the bytes 0x80 to 0x9F.
constexpr std::array<char32_t, 32> windows1252High{0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Three bytes are the longest form needed, since the highest code point passed in is 0x2122 from
// the table. For example 0x20AC becomes E2 82 AC. A code point above 0xFFFF would come out wrong.
void historyAppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The replay's time: "YYYY-MM-DD hh:mm:ss" in UTC.
std::string historyClock(wallTime t) {
  // Flooring to whole seconds first leaves to_time_t nothing to round, so a time of 12.9 s shows
  // as second 12.
  const std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  ::gmtime_r(&s, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string windows1252ToUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; without this cast the range test and
    // the table index would fail.
    const auto b = static_cast<std::uint8_t>(ch);
    // Only 0x80 to 0x9F need the table; every other byte equals its code point, so 0xE9 becomes
    // U+00E9.
    historyAppendUTF8(out, b >= 0x80 && b < 0xA0 ? windows1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

std::string utf8ToWindows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t n = decodeUTF8(text, c);
    if (n == 0) {
      out += '?';
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(n);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // The index in the table gives the byte: U+20AC at index 0 becomes 0x80. U+0081 is in the
    // table and survives, while U+0085 is not and becomes "?".
    const auto found = std::ranges::find(windows1252High, c);
    out += found == windows1252High.end() ? '?' : static_cast<char>(0x80 + (found - windows1252High.begin()));
  }
  return out;
}

// The row is built once and shared by all owners. The first failed insert returns before the trim,
// which runs once, after the last insert, so that it counts the new rows too.
error chatHistoryWrite::persist(transaction& tx) {
  const chatHistoryRow row{formatRFC3339(entry.Time), entry.Channel,   entry.SenderID,  entry.Sender,
                           entry.RecipientID,         entry.Recipient, entry.Playfield, entry.Message};
  for (const std::uint32_t owner : owners) {
    if (error err = insertChatHistoryRow(tx, owner, row, perOwner)) return err;
  }
  return trimChatHistory(tx, total);
}

std::vector<std::uint32_t> chatHistoryOwners(std::uint32_t sender,
                                             const std::vector<std::shared_ptr<chatClient>>& recipients) {
  std::vector<std::uint32_t> owners;
  owners.reserve(recipients.size() + 1);
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(recipients.size() + 1);
  // Entering the sender in `seen` as well keeps a sender who is also a recipient from getting two
  // rows: sender 5 with recipients 5, 7, 7 gives 5, 7.
  owners.push_back(sender);
  seen.insert(sender);
  for (const auto& c : recipients) {
    if (seen.insert(c->id).second) owners.push_back(c->id);
  }
  return owners;
}

// Only the message is converted here; the names are stored as the caller passed them. The owners
// are taken before the entry is moved into the write.
void logChat(chatState& state, const std::vector<std::shared_ptr<chatClient>>& recipients, chatHistoryEntry entry) {
  entry.Message = windows1252ToUTF8(entry.Message);
  entry.Time = state.clock->wallNow();
  auto owners = chatHistoryOwners(entry.SenderID, recipients);
  auto write = std::make_shared<chatHistoryWrite>(std::move(owners), std::move(entry));
  if (error err = state.writer.commit(write)) logf("Chat history: {}", err);
}

std::pair<std::vector<chatHistoryEntry>, error> readChatHistory(database& db, std::uint32_t owner) {
  std::vector<chatHistoryEntry> lines;
  bool badRow = false;  // a scan or time error, as against the result's own
  const auto visit = [&lines, &badRow](const statement& row) -> error {
    chatHistoryEntry e;
    std::string time;
    if (error scanned =
            row.scan(time, e.Channel, e.SenderID, e.Sender, e.RecipientID, e.Recipient, e.Playfield, e.Message)) {
      badRow = true;
      return scanned;
    }
    auto parsed = parseRFC3339(time);
    if (!parsed) {
      badRow = true;
      return parsed.error();
    }
    e.Time = *parsed;
    lines.push_back(std::move(e));
    return {};
  };
  error err = forEachChatHistoryLine(db, owner, chatHistoryReplayLimit, visit);
  // A bad row spoils the whole read; an error the result reports after the
  // rows leaves what was read.
  if (badRow) return {{}, err};
  // The rows arrive newest first, so that the limit keeps the latest lines; the replay needs them
  // in the order they were said.
  std::ranges::reverse(lines);
  return {std::move(lines), err};
}

chatBytes chatHistoryPacket(const chatHistoryEntry& entry) {
  std::string sender = entry.Sender;
  if (entry.Channel == "tell") sender += " -> " + entry.Recipient;
  const std::string line =
      fmt::format("[History {} UTC] [{}] {}: {}", historyClock(entry.Time), entry.Channel, sender, entry.Message);
  return chatSystemPacket(utf8ToWindows1252(line));
}

// Packets and an error can come back together, when the read failed after its last row, so a
// caller must look at both.
std::pair<std::vector<chatBytes>, error> chatHistoryPackets(chatState& state, std::uint32_t player) {
  if (!state.db) return {{}, databaseClosed()};
  auto [lines, err] = readChatHistory(*state.db, player);
  std::vector<chatBytes> packets;
  packets.reserve(lines.size());
  for (const auto& line : lines) packets.push_back(chatHistoryPacket(line));
  return {std::move(packets), err};
}

}  // namespace qv
