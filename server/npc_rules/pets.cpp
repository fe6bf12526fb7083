#include "npc_rules/pets.hpp"

namespace qv {

gameMessages petOwnerPackets(server&, const character&) { return {}; }

}  // namespace qv
