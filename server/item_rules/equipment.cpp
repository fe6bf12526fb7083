/*
 * Builds the packets that show worn, wielded and moved items to a client; sending them is left to
 * the caller. Slot numbers drive the code: their ranges select the page code written beside the
 * slot. The packets made directly here wrap a short run of 32-bit words in an envelope for the
 * player, while the wielded weapon's description comes from `weaponPacket`. Only the equipment
 * action and the wielded weapon need the zone's game tables.
 */
#include "item_rules/equipment.hpp"

#include "gamedata/load.hpp"
#include "item_rules/description_packets.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "protocol/envelope.hpp"
#include "protocol/packet_reader.hpp"

namespace qv {

namespace {

constexpr std::uint32_t equipmentBackpackReferenceStart = 65536;
constexpr std::uint32_t equipmentBackpackPage = 107;
constexpr std::uint32_t equipmentWeaponsPage = 101;
constexpr std::uint32_t equipmentArmorPage = 102;
constexpr std::uint32_t equipmentImplantsPage = 103;
constexpr std::uint32_t equipmentInventoryPage = 104;
constexpr std::uint8_t equippedWeaponWhere = 1;

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  packetWriter w(4 * values.size());
  for (std::uint32_t v : values) w.u32(v);
  return w.take();
}

}  // namespace

std::vector<std::uint8_t> characterActionPacket(std::uint32_t player, const std::array<std::uint32_t, 5>& body) {
  return messagePacket(characterActionMessage, characterIdentity, player,
                       words({body[0], body[1], body[2], body[3], body[4]}));
}

std::uint32_t movePage(std::uint32_t slot) {
  if (slot >= equipmentBackpackReferenceStart) return equipmentBackpackPage;
  // Slots 0, 32 and 46 to 63 match none of these ranges and get the inventory page too.
  if (slot >= 1 && slot <= 15) return equipmentWeaponsPage;
  if (slot >= 16 && slot <= 31) return equipmentArmorPage;
  if (slot >= 33 && slot <= 45) return equipmentImplantsPage;
  return equipmentInventoryPage;
}

std::vector<std::uint8_t> itemMovePacket(std::uint32_t player, std::uint32_t source, std::uint32_t destination) {
  return messagePacket(itemMoveMessage, characterIdentity, player,
                       words({movePage(source), source, characterIdentity, player, destination}));
}

gameMessages equipmentCorrectionPackets(std::uint32_t player, std::uint32_t slot) {
  if (slot >= equipmentBackpackReferenceStart)
    return {characterActionPacket(player, {refuseSlotAction, equipmentBackpackPage, slot, 0, 0})};
  if (slot >= firstInventorySlot) {
    // The detour must differ from the slot itself, or neither echo would move anything. Slot 70
    // goes to 64 and back.
    const std::uint32_t away = slot == firstInventorySlot ? firstInventorySlot + 1 : firstInventorySlot;
    return {itemMovePacket(player, slot, away), itemMovePacket(player, away, slot)};
  }
  // The bounds differ from `movePage`: slot 32 counts as armor here and 46 to 63 as implants.
  const std::uint32_t page = slot <= 15   ? equipmentWeaponsPage
                             : slot <= 32 ? equipmentArmorPage
                                          : equipmentImplantsPage;
  return {characterActionPacket(player, {refuseSlotAction, page, slot, 0, 0})};
}

std::vector<std::uint8_t> weaponUnequipPacket(std::uint32_t player) {
  return characterActionPacket(player, {weaponUnequipAction, 0, 0, 0, weaponHandSlot});
}

std::vector<std::uint8_t> equipmentActionPacket(const server& zone, const character& c, const ownedItem& item,
                                                std::uint32_t action) {
  const auto [low, high] = templateIDs(gameTables(zone), item);
  // The item must already carry its worn slot, because an inventory slot such as 64 would be
  // labelled as armor.
  const std::uint32_t page = item.Slot <= 15                        ? equipmentWeaponsPage
                             : (item.Slot >= 33 && item.Slot <= 45) ? equipmentImplantsPage
                                                                    : equipmentArmorPage;
  return messagePacket(equipmentActionMessage, characterIdentity, c.id,
                       words({low, high, item.Quality, 1, action, page, item.Slot, 0, 0}));
}

gameMessages equippedWeaponPackets(const server& zone, const character& c) {
  if (!c.inventory) return {};
  const gameContent& content = gameTables(zone);
  for (const ownedItem& item : c.inventory->Items) {
    if (item.Slot == weaponHandSlot && isWieldableWeapon(content, item))
      return {weaponPacket(content, c.id, c.playfield, item, equippedWeaponWhere)};
  }
  return {};
}

}  // namespace qv
