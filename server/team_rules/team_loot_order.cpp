/*
 * Answers a team member's question about the loot order and carries out a request to set it. A
 * query is answered from the sender's own team. A new order is shifted from the client's 3 to 5
 * down to 0 to 2 and goes through `changeTeam`, which holds up the zone until it is stored. When
 * that write left the team as it was, the order is sent again to the members, directly in this
 * zone and by notice elsewhere.
 */
#include "team_rules/team_loot_order.hpp"

#include "protocol/bytes.hpp"
#include "task/log.hpp"
#include "team_rules/team_changes.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/teams.hpp"
#include "world/cross_zone.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>

namespace qv {

namespace {

// Half-open range: 20 to 24 tests one word. The message must hold at least `to` bytes, as the size
// is not checked here.
bool lootOrderZeroes(std::span<const std::uint8_t> message, std::size_t from, std::size_t to) {
  return std::all_of(message.begin() + static_cast<std::ptrdiff_t>(from),
                     message.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0; });
}

// Tells every member the order again: members here through the outbox,
// members elsewhere through their zone.
void announceLootOrder(server& zone, const playerTeam& team, combatOutbox& outbox) {
  for (const std::uint32_t member : team.members) {
    if (const auto client = readyTeamClient(zone, member)) {
      queuePacket(outbox, client, sharePacket(teamLootOrderPacket(member, team.lootOrder)));
      continue;
    }
    // A member held here without a ready client is skipped, since its zone is this one. A failed
    // notice is logged and the others are still told.
    if (zone.characters.contains(member) || !zone.world) continue;
    if (error err = sendWorldMessage(*zone.world, member, std::make_shared<teamLootOrderNotice>(member, team.id)))
      logf("Team loot order for {}: {}", member, err);
  }
}

}  // namespace

error handleTeamLootOrder(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message, combatOutbox& outbox) {
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second || !found->second->team) return {};
  const character& sender = *found->second;
  const playerTeam& team = *sender.team;
  const std::uint32_t action = getU32(message, 16);
  if (action == teamLootOrderQueryAction) {
    if (!lootOrderZeroes(message, 20, 36)) return {};
    queuePacket(outbox, client,
                sharePacket(teamActionPacket(
                    sender.id, {teamLootOrderQueryAction, 0, 0, 0, team.lootOrder + teamLootOrderShown})));
    return {};
  }
  if (action != teamLootOrderAction) return {};
  const std::uint32_t shown = getU32(message, 24);
  // The range test has to come before the subtraction below, which is unsigned: 5 becomes order 2,
  // but 2 would wrap to a huge number.
  if (!lootOrderZeroes(message, 20, 24) || !lootOrderZeroes(message, 28, 36) || shown < teamLootOrderShown ||
      shown > teamLootOrderShown + 2)
    return {};
  auto write =
      changeTeam(zone, teamCommand{team.id, sender.id, teamLootOrderAction, 0, shown - teamLootOrderShown}, outbox);
  if (!write) return write.error();
  // A real change reaches every member through the change's own packets;
  // the order the team already had is announced again.
  if (!*write || (*write)->previous != (*write)->updated || !(*write)->updated) return {};
  announceLootOrder(zone, *(*write)->updated, outbox);
  return {};
}

}  // namespace qv
