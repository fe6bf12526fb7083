#include "social/chat_presence.hpp"

namespace qv {

// stand-in: replaced by the chat presence rules
void chatWorldPresence(server&, std::uint32_t, const std::string&, const std::string&, bool) {}

// stand-in: replaced by the chat runtime's system messages
void chatSystemMessages(const std::shared_ptr<chatRuntime>&, std::uint32_t, std::vector<std::string>) {}

// stand-in: replaced by the chat presence rules
std::vector<std::uint8_t> chatServerPacket(const server&) { return {}; }

}  // namespace qv
