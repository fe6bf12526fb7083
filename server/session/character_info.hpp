#pragma once
// The world messages of character information and social actions.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// A social action.
error handleSocialAction(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message);
// Asks for another character's information (character action 105).
error handleCharacterInfo(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message);

}  // namespace qv
