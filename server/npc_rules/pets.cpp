#include "npc_rules/pets.hpp"

#include "npc/npc_types.hpp"

namespace qv {

// stand-in: replaced by pets
std::vector<std::vector<std::uint8_t>> petOwnerPackets(server&, const character&) { return {}; }

// stand-in: replaced by pets
void advancePetFollowing(server&, wallTime, combatOutbox&) {}

void removePet(server& zone, character& pet, wallTime, combatOutbox&) {
  // stand-in: replaced by the pet rules' removal (despawn message, stored row)
  if (pet.pet) {
    if (auto owner = zone.characters.find(pet.pet->owner); owner != zone.characters.end() && owner->second)
      owner->second->pets.erase(pet.id);
  }
  zone.fighting.erase(pet.id);
  if (zone.savedNPCs) zone.savedNPCs->erase(pet.id);
  zone.characters.erase(pet.id);
}

}  // namespace qv
