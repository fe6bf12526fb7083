#pragma once
// The loot order actions of a team member: the leader sets the order (127),
// any member asks for it (145). Zone task only.
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qv {

// Handles a 36-byte loot order action of a ready client whose identity was
// checked. Setting the order the team already has stores nothing and
// announces it again to every member, in other zones too. The error of the
// team change, else none; a player without a team is ignored.
error handleTeamLootOrder(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message, combatOutbox& outbox);

}  // namespace qv
