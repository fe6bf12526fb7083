#include "item_rules/item_packets.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "items/equipment.hpp"

namespace qv {

gameMessages equippedItemPackets(const server& zone, const character& c) {
  gameMessages out = equippedWeaponPackets(zone, c);
  if (!c.inventory) return out;
  const gameContent& content = gameTables(zone);
  for (const ownedItem& item : c.inventory->Items) {
    if (item.Slot >= firstInventorySlot || isWieldableWeapon(content, item)) continue;
    out.push_back(equipmentActionPacket(zone, c, item, wearAction));
  }
  return out;
}

// A corpse message without its loot is one a client cannot read: nothing.
// stand-in: replaced by corpse loot
std::vector<std::uint8_t> corpsePacket(const character&) { return {}; }

}  // namespace qv
