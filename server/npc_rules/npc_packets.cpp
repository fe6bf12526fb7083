/*
 * Builds two of the messages that show an NPC to clients, its combat settings and its walk. Both
 * only read the character, write the fields in a fixed order and wrap them under the NPC's id.
 */
#include "npc_rules/npc_packets.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/npc_combat.hpp"
#include "protocol/packet_reader.hpp"

#include <algorithm>

namespace qv {

namespace {}  // namespace

std::vector<std::uint8_t> npcCombatPacket(const character& npc) {
  // Without a profile the result is an empty vector, not a message.
  if (!npc.combatProfile) return {};
  const NPCCombatProfile& profile = *npc.combatProfile;
  packetWriter body(40);
  body.u32(2018);
  body.u32(profile.Weapon[0]);
  body.u32(profile.Weapon[1]);
  body.u32(100);
  body.u32(npc.level);
  body.i32(profile.Initiative);
  body.zeros(12);
  body.i32(profile.AggDef);
  return messagePacket(npcCombatMessage, characterIdentity, npc.id, body.written());
}

std::vector<std::uint8_t> npcRoutePacket(const character& npc, vec3 from) {
  const bool walking = npc.motion && npc.motion->moving;
  // The current position and at most 29 waypoints; without a route, the
  // destination.
  constexpr std::size_t mostWaypoints = 29;
  const std::vector<vec3> none;
  const std::vector<vec3>& route = walking ? npc.motion->route : none;
  const std::size_t waypoints = std::min(route.size(), mostWaypoints);
  // Standing gives 0 points, walking without a route 2, and a route of 40 waypoints 29 + 1 = 30.
  // The body is then 29 + 12 * 30 = 389 bytes, the 29 being the fields before the points.
  const std::size_t points = !walking ? 0 : route.empty() ? 2 : waypoints + 1;
  packetWriter body(29 + 12 * points);
  body.u32(walking ? characterIdentity : 0);
  body.u32(walking ? npc.id : 0);
  body.u32(0);
  body.u8(!walking ? 19 : npc.running ? 23 : 22);
  for (float v : from) body.f32(v);
  body.u32(static_cast<std::uint32_t>(points));
  if (walking) {
    for (float v : npc.position) body.f32(v);
    if (route.empty()) {
      for (float v : npc.motion->destination) body.f32(v);
    } else {
      for (std::size_t i = 0; i < waypoints; ++i) {
        for (float v : route[i]) body.f32(v);
      }
    }
  }
  return messagePacket(followMessage, characterIdentity, npc.id, body.written());
}

}  // namespace qv
