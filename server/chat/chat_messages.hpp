#pragma once
// Tells, channel messages and buddy changes: the packets a logged-in chat
// client sends to talk and to keep its list. Run on the chat task.
#include "chat/chat_client.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

struct chatState;

// A tell (30) or a channel message (65).
error handleChatMessage(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                        std::span<const std::uint8_t> body);

// A buddy added (40) or removed (41), or a chat command (120).
error handleChatBuddy(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                      std::span<const std::uint8_t> body);

}  // namespace qv
