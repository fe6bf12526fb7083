#pragma once
// What the sessions ask of the chat server. The chat runtime is not built
// yet, so each body does the least its contract asks; it replaces them.
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// Announces a player's presence (`online`) to the chat runtime, when the zone
// has one: none exists yet, so nothing is sent.
void chatWorldPresence(server& zone, std::uint32_t player, const std::string& name, const std::string& credential,
                       bool online);

// Offers the chat runtime the texts, each to be shown to the player as a
// chat system message (skipped once the runtime has stopped). No chat
// runtime exists yet, so nothing is delivered.
void chatSystemMessages(const std::shared_ptr<chatRuntime>& runtime, std::uint32_t player,
                        std::vector<std::string> texts);

// The chat server's address message for a later-layout client: none yet.
std::vector<std::uint8_t> chatServerPacket(const server& zone);

}  // namespace qv
