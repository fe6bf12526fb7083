#pragma once
// What the sessions ask of the chat server. The chat runtime is not built
// yet, so each body does the least its contract asks; it replaces them.
#include "world/state.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Announces a player's presence (`online`) to the chat runtime, when the zone
// has one: none exists yet, so nothing is sent.
void chatWorldPresence(server& zone, std::uint32_t player, const std::string& name, const std::string& credential,
                       bool online);

// The chat server's address message for a later-layout client: none yet.
std::vector<std::uint8_t> chatServerPacket(const server& zone);

}  // namespace qv
