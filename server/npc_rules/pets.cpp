#include "npc_rules/pets.hpp"

namespace qv {

// Stand-ins until pets are built: there are none to move or show.

void advancePetFollowing(server&, wallTime, combatOutbox&) {}

gameMessages petOwnerPackets(const server&, const character&) { return {}; }

}  // namespace qv
