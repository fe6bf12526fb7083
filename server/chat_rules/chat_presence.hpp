#pragma once
// What the zones tell the chat server and what they tell a game client
// about it: presence, door messages, and the chat server's address.
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// Announces a player's presence (`online`) to the zone's chat runtime,
// without waiting; nothing without a runtime or once it stopped.
void chatWorldPresence(server& zone, std::uint32_t player, const std::string& name, const std::string& credential,
                       bool online);

// Offers the chat runtime the texts, each to be shown to the player as a
// chat system message (kept for its next chat login while it has no chat
// connection; dropped once the runtime has stopped). Does not wait.
void chatSystemMessages(const std::shared_ptr<chatRuntime>& runtime, std::uint32_t player,
                        std::vector<std::string> texts);

// The chat server's address message (system message 0x43) for a client of
// the later layout: the IPv4 address the world connection reached (the
// loopback address when that was not IPv4) and the world port plus one.
std::vector<std::uint8_t> chatServerPacket(const server& zone, const worldClient& client);

}  // namespace qv
