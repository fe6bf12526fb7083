#include "items/equipment.hpp"

namespace qv {

std::int32_t equipmentBonus(const gameContent&, const ownedItem&, std::uint32_t, std::uint32_t) { return 0; }

bool isWieldableWeapon(const gameContent&, const ownedItem&) { return false; }

}  // namespace qv
