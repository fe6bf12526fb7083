#pragma once
// Character information (character action 105, answered with 0x4D38242E)
// and social actions (0x3B290771), both for clients of the later layout.
// Zone task only.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

// The information message about a character: profession, title level, sex,
// health and its maximum and the first four resource display values (fixed
// values for an NPC), then the title.
std::vector<std::uint8_t> characterInfoPacket(const server& zone, const character& c);

// A social action: answered to the sender with its status, and shown to the
// playfield when the sender may act (status 1).
error handleSocialAction(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message);
// Asks for another character's information (character action 105).
error handleCharacterInfo(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);

}  // namespace qv
