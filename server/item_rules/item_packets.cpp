#include "item_rules/item_packets.hpp"

namespace qv {

// stand-in: replaced by equipment
gameMessages equippedItemPackets(const character&) { return {}; }

// stand-in: replaced by corpse loot
std::vector<std::uint8_t> corpsePacket(const character& npc) {
  return messagePacket(0x4F474E05, corpseIdentity, npc.id);
}

}  // namespace qv
