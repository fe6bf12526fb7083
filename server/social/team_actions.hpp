#pragma once
// The character actions of teams (invitations, joining, leaving, kicking,
// the leader and the loot order).
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// Character actions 22, 24, 25, 26, 28, 127 and 145.
error handleTeamAction(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

}  // namespace qv
