/*
 * Builds the playfield message for a character, choosing between the ordinary form and that of a
 * mission world.
 */
#include "session/envelope.hpp"

#include "mission_rules/mission_world.hpp"
#include "missions/accepted_mission.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity_types.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"

namespace qv {

std::vector<std::uint8_t> playfieldPacket(const gameContent& content, const character& c) {
  static const Playfield none;
  const auto found = content.Playfields.find(c.playfield);
  // Both choices are lvalues, so the reference binds without copying the record; `none` is static
  // and outlives the call.
  const Playfield& record = found == content.Playfields.end() ? none : found->second;
  packetWriter body(61 + record.Name.size());
  // The fixed part is 4 + 12 for the position + 1 + eleven words of 4 = 61 bytes.
  body.u32(4);
  for (float v : c.position) body.f32(v);
  body.u8(0x61);
  body.u32(outdoorPlayfieldIdentity);
  body.u32(c.playfield);
  body.u32(c.playfield);
  body.u32(0);
  body.u32(playfieldIdentity);
  body.u32(c.playfield);
  body.u32(0);
  body.u32(0);
  body.u32(record.Origin[0]);
  body.u32(record.Origin[1]);
  body.u32(static_cast<std::uint32_t>(record.Name.size()));
  body.bytes({reinterpret_cast<const std::uint8_t*>(record.Name.data()), record.Name.size()});
  return messagePacket(playfieldMessage, playfieldIdentity, c.playfield, body.written());
}

result<std::vector<std::uint8_t>> playerPlayfieldPacket(const server& zone, const character& c) {
  // There are three outcomes: an error is passed on, an empty result means an ordinary playfield,
  // and a mission supplies its layout.
  auto mission = worldMission(zone, c.playfield);
  if (!mission) return fail(mission.error());
  if (!*mission) return playfieldPacket(gameTables(zone), c);
  return missionPlayfieldPacket(c, (*mission)->layout);
}

}  // namespace qv
