#include "npc_rules/npc_ticks.hpp"

namespace qv {

// stand-in: replaced by corpse loot
void advanceCorpseExpiry(server&, wallTime) {}

// stand-in: replaced by NPC respawns
void advanceNPCRespawns(server&, wallTime) {}

// stand-in: replaced by pets
void expirePets(server&, wallTime) {}

}  // namespace qv
