#include "chat/chat_messages.hpp"

#include "chat/chat_state.hpp"

namespace qv {

error handleChatMessage(chatState&, const std::shared_ptr<chatClient>&, std::uint16_t, std::span<const std::uint8_t>) {
  // stand-in: replaced by the delivery of tells and channel messages
  return {};
}

error handleChatBuddy(chatState&, const std::shared_ptr<chatClient>&, std::uint16_t, std::span<const std::uint8_t>) {
  // stand-in: replaced by the buddy list changes
  return {};
}

std::pair<std::vector<chatBytes>, error> chatHistoryPackets(chatState&, std::uint32_t) {
  // stand-in: replaced by the chat history
  return {};
}

}  // namespace qv
