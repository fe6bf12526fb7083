#include "npc_rules/npc_packets.hpp"

#include "gamedata/npc_combat.hpp"
#include "protocol/packet_reader.hpp"

namespace qv {

namespace {

constexpr std::uint32_t npcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t npcRouteMessage = 0x260F3671;

}  // namespace

std::vector<std::uint8_t> npcCombatPacket(const character& npc) {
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
  packetWriter body(walking ? 29 + 12 * 2 : 29);
  body.u32(walking ? characterIdentity : 0);
  body.u32(walking ? npc.id : 0);
  body.u32(0);
  body.u8(!walking ? 19 : npc.running ? 23 : 22);
  for (float v : from) body.f32(v);
  if (!walking) {
    body.u32(0);
  } else {
    // The planned route's waypoints join here once routes are planned; a
    // straight walk is the position and the destination.
    body.u32(2);
    for (float v : npc.position) body.f32(v);
    for (float v : npc.motion->destination) body.f32(v);
  }
  return messagePacket(npcRouteMessage, characterIdentity, npc.id, body.written());
}

// stand-in: replaced by pets
std::vector<std::uint8_t> petCounterPacket(const character&) { return {}; }
// stand-in: replaced by pets
gameMessages petMembershipPackets(const character&) { return {}; }

}  // namespace qv
