#include "item_rules/item_packets.hpp"

namespace qv {

// stand-in: replaced by equipment
gameMessages equippedItemPackets(const character&) { return {}; }

// A corpse message without its loot is one a client cannot read: nothing.
// stand-in: replaced by corpse loot
std::vector<std::uint8_t> corpsePacket(const character&) { return {}; }

}  // namespace qv
