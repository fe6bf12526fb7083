/*
 * Builds two container window messages as runs of 32-bit words: one closes the window, the other
 * lists the contents under the client's handle.
 */
#include "item_rules/item_routes.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/load.hpp"
#include "items/item_templates.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "protocol/identity_types.hpp"

namespace qv {

namespace {
constexpr std::uint32_t routeListUnit = 1009;

}  // namespace

std::vector<std::uint8_t> backpackClosePacket(std::uint32_t player, std::uint32_t container) {
  packetWriter w(16);
  for (std::uint32_t word : {1u, 102u, characterIdentity, player}) w.u32(word);
  return messagePacket(windowCloseMessage, containerIdentity, container, w.written());
}

std::vector<std::uint8_t> backpackInventoryPacket(const server& zone, std::uint32_t player, std::uint32_t container,
                                                  std::uint32_t handle, std::span<const ownedItem> items) {
  const gameContent& content = gameTables(zone);
  // One leading word, eight words per item and four closing words: two items take 20 + 64 = 84
  // bytes.
  packetWriter w(20 + 32 * items.size());
  // The length is sent as items plus one, times the unit: 1009 when empty, 3027 for two items.
  w.u32(static_cast<std::uint32_t>((items.size() + 1) * routeListUnit));
  for (const ownedItem& item : items) {
    const auto [low, high] = templateIDs(content, item);
    // The count shares its word with a 3 in the upper half, so count 5 gives 196613.
    for (std::uint32_t word : {item.Slot, 3u * 65536u + item.Count, item.Type, item.ID, low, high, item.Quality, 0u})
      w.u32(word);
  }
  for (std::uint32_t word : {containerIdentity, container, handle, 1u}) w.u32(word);
  return messagePacket(containerContentsMessage, characterIdentity, player, w.written());
}

}  // namespace qv
