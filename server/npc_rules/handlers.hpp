#pragma once
// The world messages of NPC dialogues and pets.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// A dialogue with an NPC (messages 0x2103247D, 0x270A4C62, 0x3B132D64).
error handleNPCDialogue(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message);
// A command to the player's pets.
error handlePetCommand(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
