#pragma once
// What the NPC outcome asks of corpse loot, respawn and team loot, which
// other work builds. Each body does the least its contract asks.
#include "database/npc_write.hpp"
#include "database/sql.hpp"
#include "items/inventory.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <vector>

namespace qv {

// Rolls the loot of a fresh corpse onto it; answers the items it added.
result<std::vector<ownedItem>> rollCorpseLoot(server& zone, character& npc);
// When the dead NPC comes back; zero for never.
wallTime npcRespawnAt(const server& zone, const character& npc, wallTime now);
// Places a fresh corpse (and may move the dead NPC to where it rests).
void placeCorpse(server& zone, character& npc);
// Decides who of a team may loot the corpse, inside the outcome's
// transaction; may set the looter and loot order of `corpse`.
error assignTeamLoot(transaction& tx, std::uint32_t npc, corpseState& corpse);

}  // namespace qv
