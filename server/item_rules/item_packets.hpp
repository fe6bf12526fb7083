#pragma once
// The item messages that show a character to others: what it wears and, for
// a dead NPC, its corpse.
#include "protocol/message_packet.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The messages that show a character's equipment to a viewer: the wielded
// weapon's description, then a wear action for every other worn item
// (slots below 64, wieldable weapons left out), in inventory order.
gameMessages equippedItemPackets(const server& zone, const character& c);
// The corpse message (0x4F474E05) of a dead NPC: where it lies, its looks,
// its name as remains, its death pose and who may loot it.
std::vector<std::uint8_t> corpsePacket(const server& zone, const character& npc);
// Closes the player's loot window on the corpse of `npc` (0x2049527C).
std::vector<std::uint8_t> lootClosePacket(std::uint32_t player, std::uint32_t npc);

}  // namespace qv
