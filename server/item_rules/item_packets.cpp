/*
 * Builds the messages that show a character's worn items to a viewer, and the one that closes a
 * corpse's loot window, leaving the sending to the caller.
 */
#include "item_rules/item_packets.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "items/equipment.hpp"
#include "protocol/bytes.hpp"

namespace qv {

gameMessages equippedItemPackets(const server& zone, const character& c) {
  gameMessages out = equippedWeaponPackets(zone, c);
  if (!c.inventory) return out;
  const gameContent& content = gameTables(zone);
  for (const ownedItem& item : c.inventory->Items) {
    // Weapons are left to equippedWeaponPackets above; slots from firstInventorySlot up are not
    // worn.
    if (item.Slot >= firstInventorySlot || isWieldableWeapon(content, item)) continue;
    out.push_back(equipmentActionPacket(zone, c, item, wearAction));
  }
  return out;
}

std::vector<std::uint8_t> lootClosePacket(std::uint32_t player, std::uint32_t npc) {
  constexpr std::uint32_t lootCloseBody = 102;
  // Four 32-bit words at offsets 0 to 12 fill these 16 bytes exactly.
  std::vector<std::uint8_t> body(16);
  putU32(body, 0, 1);
  putU32(body, 4, lootCloseBody);
  putU32(body, 8, characterIdentity);
  putU32(body, 12, player);
  return messagePacket(windowCloseMessage, corpseIdentity, npc, body);
}

}  // namespace qv
