#pragma once
// The messages that show NPCs and pets to a client. They sit with the zone
// state because the session's view rules and the NPC rules both send them.
// The NPC value types (motion, pet, corpse) the callers read beside them.
#include "npc/npc_types.hpp"
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// The combat settings message of an NPC with a combat profile.
std::vector<std::uint8_t> npcCombatPacket(const character& npc);
// Where an NPC is walking, from `from`.
std::vector<std::uint8_t> npcRoutePacket(const character& npc, vec3 from);
// The pet count message of an owner.
std::vector<std::uint8_t> petCounterPacket(const character& owner);
// The pet count and one membership message per pet of an owner.
gameMessages petMembershipPackets(const character& owner);
// A dialogue message of an NPC to a player; type 0x270A4C62 with the body
// 5, 0 closes the player's dialogue window (npc_rules/dialogue.cpp).
std::vector<std::uint8_t> npcDialoguePacket(std::uint32_t type, std::uint32_t player, std::uint32_t npc,
                                            std::span<const std::uint8_t> body);

}  // namespace qv
