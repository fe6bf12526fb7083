#include "social/chat_presence.hpp"

namespace qv {

void chatWorldPresence(server&, std::uint32_t, const std::string&, const std::string&, bool) {}

std::vector<std::uint8_t> chatServerPacket(const server&) { return {}; }

}  // namespace qv
