#include "world/item_packets.hpp"

namespace qv {

// Stand-ins until equipment and corpse loot are built: no equipment is
// shown, and the corpse message carries its identity without a body.
gameMessages equippedItemPackets(const character&) { return {}; }

std::vector<std::uint8_t> corpsePacket(const character& npc) {
  return messagePacket(0x4F474E05, corpseIdentity, npc.id);
}

}  // namespace qv
