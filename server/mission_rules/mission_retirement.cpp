/*
 * Turns a client's request to give up a mission into a retirement, and builds the notices that
 * tell a player a mission is gone, expired or completed. A request is checked field by field,
 * matched against the missions the character holds, and handed to the caller's retire operation.
 * What that operation queues, the removal notice and the teleports share one outbox, which is sent
 * at the end.
 */
#include "mission_rules/mission_retirement.hpp"

#include "database/mission_rows.hpp"
#include "mission_rules/mission_offers.hpp"
#include "missions/accepted_mission.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/acting_player.hpp"

#include <array>

namespace qv {

namespace {

// Six words from offset 16 fill the request: 16 + 6 * 4 = 40.
constexpr std::size_t missionRemovalLength = 40;
constexpr std::uint32_t removalKind = 1, removalUse = 5;

std::vector<std::uint8_t> missionNoticePacket(std::uint32_t type, std::uint32_t player,
                                              std::span<const std::uint32_t> words) {
  // Four bytes for each word, so the six of a removal make 24 bytes.
  std::vector<std::uint8_t> body(4 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(type, characterIdentity, player, body);
}

}  // namespace

std::vector<std::uint8_t> missionRemovalPacket(std::uint32_t player, std::uint32_t mission) {
  // The same six words, in the same order, that removeMission demands of the request.
  const std::array<std::uint32_t, 6> words{removalKind, removalUse, missionIdentity, mission, 0, 0};
  return missionNoticePacket(missionRemovalMessage, player, words);
}

std::vector<std::uint8_t> missionExpiryPacket(std::uint32_t player, std::uint32_t mission) {
  const std::array<std::uint32_t, 4> words{1, missionIdentity, mission, 1};
  return missionNoticePacket(missionEndMessage, player, words);
}

std::vector<std::uint8_t> missionCompletionPacket(std::uint32_t player, std::uint32_t mission) {
  const std::array<std::uint32_t, 4> words{1, missionIdentity, mission, 2};
  return missionNoticePacket(missionEndMessage, player, words);
}

result<std::set<std::uint32_t>> missionCredentials(database& db, std::uint32_t mission) {
  auto keys = missionKeyItems(db, mission);
  if (!keys) return fail(keys.error());
  return std::set<std::uint32_t>(keys->begin(), keys->end());
}

error removeMission(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                    const missionRetireOperation& retire) {
  // The size is tested first, so the reads up to offset 36 stay inside the message.
  if (message.size() != missionRemovalLength || getU32(message, 16) != removalKind ||
      getU32(message, 20) != removalUse || getU32(message, 24) != missionIdentity || getU32(message, 32) != 0 ||
      getU32(message, 36) != 0)
    return {};
  // No health test: a dead player may give up its mission.
  const auto self = actingPlayer(zone, client, requiredState::layout | requiredState::ready);
  if (!self) return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id) return {};
  const std::uint32_t id = getU32(message, 28);
  std::shared_ptr<acceptedMission> held;
  for (const auto& m : self->missions)
    if (m && m->id == id) held = m;
  if (!held) return {};
  // A snapshot, so changes to the held mission during the retirement do not reach it.
  const acceptedMission mission = *held;

  combatOutbox outbox;
  auto teleports = retire(false, outbox, mission);
  // Returning here drops the local outbox, so nothing a failed retirement queued is sent.
  if (!teleports) return teleports.error();
  queuePacket(outbox, client, sharePacket(missionRemovalPacket(client->id, mission.id)));
  for (const auto& [to, packets] : *teleports)
    for (const auto& p : packets) queuePacket(outbox, to, p);
  sendCombatUpdates(zone, outbox, "Mission removal");
  return {};
}

}  // namespace qv
