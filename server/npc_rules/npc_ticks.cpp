#include "npc_rules/npc_ticks.hpp"

namespace qv {

// stand-in: replaced by pets
void expirePets(server&, wallTime) {}

}  // namespace qv
