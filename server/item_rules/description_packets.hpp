#pragma once
// The messages that describe one item to its owner: a weapon's stats at its
// quality, a container, and the message that adds an item to the owner's
// inventory view.
#include "items/inventory.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

struct gameContent;

// The weapon description (0x3B1D2268): the identity pairs (nearest template,
// quality, low and high template), every stat whose value at the item's
// quality differs from the nearest template's, and the loaded rounds of a
// weapon with a clip. `where` is the page code the client files it under.
std::vector<std::uint8_t> weaponPacket(const gameContent& content, std::uint32_t player, std::uint32_t playfield,
                                       const ownedItem& item, std::uint8_t where);
// The container description (0x465A5D73); `where` 102 worn, 104 inventory.
std::vector<std::uint8_t> backpackPacket(const gameContent& content, std::uint32_t player, std::uint32_t playfield,
                                         const ownedItem& container, std::uint8_t where);
// The message that adds the item to the character's own inventory view: the
// container or weapon description for slot 111 on page 104, otherwise
// 0x052E2F0C with (low template, high template, quality, count). The client
// files it in its lowest free general inventory slot.
std::vector<std::uint8_t> inventoryAdditionPacket(const server& zone, const character& c, const ownedItem& item);

}  // namespace qv
