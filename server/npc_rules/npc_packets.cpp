#include "npc_rules/npc_packets.hpp"

namespace qv {

// stand-in: replaced by the NPC messages
std::vector<std::uint8_t> npcCombatPacket(const character&) { return {}; }
// stand-in: replaced by the NPC messages
std::vector<std::uint8_t> npcRoutePacket(const character&, vec3) { return {}; }
// stand-in: replaced by pets
std::vector<std::uint8_t> petCounterPacket(const character&) { return {}; }
// stand-in: replaced by pets
gameMessages petMembershipPackets(const character&) { return {}; }

}  // namespace qv
