#include "npc_rules/stand_ins.hpp"

namespace qv {

result<std::vector<ownedItem>> rollCorpseLoot(server&, character&) {
  // stand-in: replaced by the corpse loot roll
  return std::vector<ownedItem>{};
}

wallTime npcRespawnAt(const server&, const character&, wallTime) {
  // stand-in: replaced by respawn
  return {};
}

void placeCorpse(server&, character&) {
  // stand-in: replaced by the corpse placement of corpses and loot
}

error assignTeamLoot(transaction&, std::uint32_t, corpseState&) {
  // stand-in: replaced by the team loot assignment of teams
  return {};
}

}  // namespace qv
