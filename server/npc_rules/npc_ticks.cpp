#include "npc_rules/npc_ticks.hpp"

namespace qv {

// stand-in: replaced by corpse loot
void advanceCorpseExpiry(server&, wallTime) {}

// stand-in: replaced by NPC respawns
void advanceNPCRespawns(server&, wallTime) {}

// stand-in: replaced by the NPC rules
void advanceNPCs(server&, wallTime) {}

// stand-in: replaced by pets
void expirePets(server&, wallTime) {}

// stand-in: replaced by NPC navigation
void stopNavigation(server&) {}

}  // namespace qv
