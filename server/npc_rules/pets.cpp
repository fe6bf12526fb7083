#include "npc_rules/pets.hpp"

namespace qv {

std::vector<std::vector<std::uint8_t>> petOwnerPackets(server&, const character&) { return {}; }

void advancePetFollowing(server&, wallTime, combatOutbox&) {}

}  // namespace qv
