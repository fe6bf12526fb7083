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
// Starts or ends sneaking (character action 163).
error handleSneak(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
