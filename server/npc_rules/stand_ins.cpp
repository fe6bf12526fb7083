#include "npc_rules/stand_ins.hpp"

namespace qv {

error assignTeamLoot(transaction&, std::uint32_t, corpseState&) {
  // stand-in: replaced by the team loot assignment of teams
  return {};
}

}  // namespace qv
