#include "item_rules/equipment.hpp"

namespace qv {

// stand-in: replaced by equipment
std::vector<std::uint8_t> equipmentActionPacket(const server&, const character&, const ownedItem&, std::uint32_t) {
  return {};
}

// stand-in: replaced by equipment
std::vector<std::vector<std::uint8_t>> equippedWeaponPackets(const server&, const character&) { return {}; }

}  // namespace qv
