#pragma once
// The world messages of following and sneaking.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// Follows another character.
error handlePlayerFollow(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message);
// The sneak request (character action 163): a walking or running player
// that nothing holds back starts sneaking and is answered with action 162.
error handleSneak(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
