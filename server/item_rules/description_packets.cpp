/*
 * Builds the packets that describe an item to a client. inventoryAdditionPacket picks the form: a
 * portable container or a weapon gets a full description, and anything else a short message of
 * four words. The two descriptions start with the same head and go on with a list of stat pairs,
 * whose length word is the number of pairs plus one, times a fixed unit.
 */
#include "item_rules/description_packets.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "protocol/identity_types.hpp"

#include <utility>

namespace qv {

namespace {

constexpr std::uint32_t listUnit = 1009;
// Goes out in place of the item's real slot when an item is announced as added.
constexpr std::uint32_t additionSlot = 111;
constexpr std::uint8_t descriptionInventoryPage = 104;

// The head both descriptions share, up to the slot byte.
void descriptionHead(packetWriter& w, std::uint32_t player, std::uint32_t playfield, std::uint8_t where,
                     std::uint32_t slot) {
  w.u32(11);
  w.u32(characterIdentity);
  w.u32(player);
  w.u32(playfield);
  w.u32(0);
  w.u32(0);
  w.u8(where);
  // One byte on the wire, so only the low 8 bits of the slot are sent.
  w.u8(static_cast<std::uint8_t>(slot));
}

}  // namespace

std::vector<std::uint8_t> weaponPacket(const gameContent& content, std::uint32_t player, std::uint32_t playfield,
                                       const ownedItem& item, std::uint8_t where) {
  const auto [low, high] = templateIDs(content, item);
  const Item* nearest = templateDefinition(content, item);
  // Without a nearest definition the item's own template id is sent in its place, and no further
  // template stats follow.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{
      {23, nearest ? nearest->ID : item.Template}, {701, item.Quality}, {702, low}, {703, high}};
  if (nearest) {
    for (const ItemStat& s : nearest->Stats.Pairs) {
      // 26 is left out here because it is added below from the item's own ammo, and would
      // otherwise be able to appear twice.
      if (s.ID == 26 || s.ID == 54) continue;
      const auto value = static_cast<std::uint32_t>(templateStat(content, item, s.ID));
      // Only values that differ from the nearest template's are sent, which keeps the packet
      // short: a template value of 50 is added only if this item's works out to something else.
      if (value != static_cast<std::uint32_t>(recordStat(nearest, s.ID))) pairs.emplace_back(s.ID, value);
    }
  }
  if (usesAmmo(content, item)) pairs.emplace_back(26, item.Ammo);
  packetWriter w(64 + 8 * pairs.size());
  descriptionHead(w, player, playfield, where, item.Slot);
  // Written after the last pair has been added, since it counts them: five pairs give 6 * 1009 =
  // 6054.
  w.u32(static_cast<std::uint32_t>((pairs.size() + 1) * listUnit));
  for (const auto& [stat, value] : pairs) {
    w.u32(stat);
    w.u32(value);
  }
  w.u32(0);
  return messagePacket(weaponDescriptionMessage, item.Type, item.ID, w.written());
}

std::vector<std::uint8_t> backpackPacket(const gameContent& content, std::uint32_t player, std::uint32_t playfield,
                                         const ownedItem& container, std::uint8_t where) {
  const auto [low, high] = templateIDs(content, container);
  packetWriter w(84);
  descriptionHead(w, player, playfield, where, container.Slot);
  // The four pairs below plus one, so a pair added there has to be counted here too.
  w.u32(5 * listUnit);
  for (auto [stat, value] : {std::pair{23u, container.Template}, std::pair{701u, container.Quality},
                             std::pair{702u, low}, std::pair{703u, high}}) {
    w.u32(stat);
    w.u32(value);
  }
  for (std::uint32_t word : {0u, 2u, 0u, listUnit, 3u}) w.u32(word);
  return messagePacket(containerDescriptionMessage, containerIdentity, container.ID, w.written());
}

std::vector<std::uint8_t> inventoryAdditionPacket(const server& zone, const character& c, const ownedItem& item) {
  const gameContent& content = gameTables(zone);
  // The slot is changed on a copy; the caller's item keeps its real one.
  ownedItem added = item;
  added.Slot = additionSlot;
  // Comes before the weapon test, so a portable container is described as a container whatever its
  // type.
  if (isPortableContainer(content, item.Type, item.Template))
    return backpackPacket(content, c.id, c.playfield, added, descriptionInventoryPage);
  if (item.Type == weaponIdentity) return weaponPacket(content, c.id, c.playfield, added, descriptionInventoryPage);
  // The short form carries no slot.
  const auto [low, high] = templateIDs(content, item);
  packetWriter w(16);
  for (std::uint32_t word : {low, high, item.Quality, static_cast<std::uint32_t>(item.Count)}) w.u32(word);
  return messagePacket(inventoryAdditionMessage, characterIdentity, c.id, w.written());
}

}  // namespace qv
