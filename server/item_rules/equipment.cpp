#include "item_rules/equipment.hpp"

namespace qv {

std::vector<std::uint8_t> equipmentActionPacket(const server&, const character&, const ownedItem&, std::uint32_t) {
  return {};
}

gameMessages equippedWeaponPackets(const server&, const character&) { return {}; }

}  // namespace qv
