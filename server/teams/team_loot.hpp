#pragma once
// Who of a team may loot the corpse of an NPC the team killed: decided inside
// the transaction that stores the NPC's death.
#include "database/npc_write.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>

namespace qv {

// Sets the loot order and looter of a team's corpse from the stored team: the
// leader under order 1, the next member in alphabetical turn under order 2
// (the turn is stored with the team); order 0 keeps the looter the death set.
// A corpse without a team, or of a team whose row is gone, is left as it is.
error assignTeamLoot(transaction& tx, std::uint32_t npc, corpseState& corpse);

}  // namespace qv
