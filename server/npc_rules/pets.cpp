#include "npc_rules/pets.hpp"

namespace qv {

// stand-in: replaced by pets
std::vector<std::vector<std::uint8_t>> petOwnerPackets(server&, const character&) { return {}; }

// stand-in: replaced by pets
void advancePetFollowing(server&, wallTime, combatOutbox&) {}

}  // namespace qv
