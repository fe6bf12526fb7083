#pragma once
// Tells, channel messages and vicinity lines on the chat task: the checks of
// a client's packets 30 and 65, who receives a line, its record in the
// history of everybody it concerns, and the delivery as a name packet then
// the line itself, to each recipient.
#include "chat/chat_client.hpp"
#include "chat/chat_history.hpp"
#include "chat/chat_runtime.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

struct chatState;

// The longest message text, in bytes (after one trailing NUL is removed).
inline constexpr std::size_t chatMessageLimit = 4096;
// The longest channel message body: room for the 4-byte sender id the
// delivery adds.
inline constexpr std::size_t chatChannelBodyLimit = 65531;

// Each sender's Global lines: 3 at once, then one more every 2 seconds. Every
// Global line is stored once for each player in chat, so a sender beyond the
// pace is told so and the line goes nowhere.
inline constexpr std::uint32_t globalLineBurst = 3;
inline constexpr std::chrono::seconds globalLineRefill{2};
// What the sender of a line beyond the pace is told.
inline constexpr std::string_view globalLinesTooFast =
    "You are sending Global messages too fast; the line was not sent. Wait 2 seconds between lines.";

// A tell (30) or a channel message (65).
error handleChatMessage(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                        std::span<const std::uint8_t> body);

// One vicinity line from the zone that holds the speaker: delivered as packet
// 34 to the listeners with a chat connection, recorded for them and the speaker.
class chatVicinity final : public chatCommand {
 public:
  error execute(chatState& state) override;
  chatHistoryEntry entry;                 // channel, sender id and name, playfield, text
  std::vector<std::uint32_t> recipients;  // the listeners, the speaker among them
  std::uint32_t kind = 0;                 // 0 say, 1 whisper, 2 shout, 3 emote
  std::vector<std::uint8_t> metadata;
};

}  // namespace qv
