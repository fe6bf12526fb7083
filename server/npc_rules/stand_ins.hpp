#pragma once
// What the NPC outcome asks of team loot, which other work builds. The body
// does the least its contract asks.
#include "database/npc_write.hpp"
#include "database/sql.hpp"
#include "items/inventory.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <vector>

namespace qv {

// Decides who of a team may loot the corpse, inside the outcome's
// transaction; may set the looter and loot order of `corpse`.
error assignTeamLoot(transaction& tx, std::uint32_t npc, corpseState& corpse);

}  // namespace qv
