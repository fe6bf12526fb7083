#pragma once
// The world message of resurrection.
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// Asks to be resurrected (character action 152).
error handleResurrection(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message);

}  // namespace qv
