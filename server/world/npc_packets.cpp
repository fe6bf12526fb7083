#include "world/npc_packets.hpp"

namespace qv {

// Stand-ins until the NPC and pet messages are built: an empty message is
// one the callers do not send.
std::vector<std::uint8_t> npcCombatPacket(const character&) { return {}; }
std::vector<std::uint8_t> npcRoutePacket(const character&, vec3) { return {}; }
std::vector<std::uint8_t> petCounterPacket(const character&) { return {}; }
gameMessages petMembershipPackets(const character&) { return {}; }

}  // namespace qv
