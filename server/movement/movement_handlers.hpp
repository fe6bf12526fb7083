#pragma once
// The world messages of movement, posture and the ready report.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// A movement (messages 0x25327751, 0x2D2B2169, 0x54111123).
error handleMovement(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Sits down or stands up (character actions 86 and 87).
error handlePosture(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// The client has loaded the playfield.
error handleCharacterReady(server& zone, const std::shared_ptr<worldClient>& client);

}  // namespace qv
