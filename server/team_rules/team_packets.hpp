#pragma once
// What a joining or ready player is shown of its team, and the resource
// display of a team mate.
#include "world/combat_outbox.hpp"
#include "world/state.hpp"
#include "world/zone_runtime.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The longest member name a member message carries; longer names are cut.
inline constexpr std::size_t teamNameLimit = 100;

// The roster messages of the player's team: a member message for the player
// and then for every other member in roster order, the leader, the team side
// and the display of every ready team mate in the player's playfield. Empty
// without a team.
gameMessages teamPackets(const server& zone, const character& player);

// Queues the character's health and nano display for its team mates: the
// full message, or, while it fights and the mate already sees it, seven
// single stats corrected by the bonuses that mate was shown.
void queueTeamResources(server& zone, combatOutbox& outbox, const character& c);

// The eight (stat, value) pairs of a character's resource display, in this
// order: 343 and 364 by breed, 342 and 363 its health and nano regeneration
// intervals, 214 nano, 221 maximum nano, 1 maximum health, 27 health.
std::array<std::pair<std::uint32_t, std::uint32_t>, 8> teamResourceStats(const server& zone, const character& c);

// The resource message about a team mate for the viewer; records in the
// viewer's client the bonuses it was shown.
std::vector<std::uint8_t> teamResourcePacket(const server& zone, std::uint32_t viewer, const character& mate);

// The items' bonus to maximum nano (stat 221), which a viewer's shown maximum
// includes.
std::int32_t itemNanoBonus(const server& zone, const character& c);

// The team side message for a player of this zone, built from the sides of
// its team's members (0 when they differ or there is no team).
std::vector<std::uint8_t> teamSidePacket(const server& zone, std::uint32_t member);

// One member message for `recipient`: the member, its team and its name, cut
// to teamNameLimit bytes.
std::vector<std::uint8_t> teamMemberPacket(std::uint32_t recipient, std::uint32_t member, std::uint32_t team,
                                           std::string_view name);

// A team character action for `recipient`: the action and its four words.
std::vector<std::uint8_t> teamActionPacket(std::uint32_t recipient, const std::array<std::uint32_t, 5>& words);

// Why a team notice (character action 21) is sent.
enum class teamNoticeReason : std::uint32_t {
  hasTeam = 18,    // to the inviter: the invited player already has a team
  notJoined = 19,  // to the invitee: joining the inviter's team did not happen
  declined = 20,   // to the inviter: the invitee declined
  kicked = 24,     // to the kicked player: the leader removed it
};

// The client shows loot orders 0, 1 and 2 as 3, 4 and 5.
inline constexpr std::uint32_t teamLootOrderShown = 3;

// The team notice for `recipient` about the character `about`.
std::vector<std::uint8_t> teamNoticePacket(std::uint32_t recipient, std::uint32_t about, teamNoticeReason reason);
// The loot order message (action 127) with the order as the client shows it.
std::vector<std::uint8_t> teamLootOrderPacket(std::uint32_t recipient, std::uint32_t lootOrder);
// Who leads the team (action 35).
std::vector<std::uint8_t> teamLeaderPacket(std::uint32_t recipient, const playerTeam& team);
// That `member` left the recipient's team (action 32).
std::vector<std::uint8_t> teamDeparturePacket(std::uint32_t recipient, std::uint32_t member);

// What a team mate is as this zone knows it: its character when it is here,
// else the world's presence (an offline player: empty name, side 0).
playerPresence teamMatePresence(const server& zone, std::uint32_t member);

// Re-sends the team side message to a player in whatever zone holds it (a
// team mate's side changed elsewhere). Sent as a cross-zone message.
class teamSideChanged final : public zoneCommand {
 public:
  explicit teamSideChanged(std::uint32_t p) : player(p) {}
  error execute(server& zone) override;
  const std::uint32_t player;
};

}  // namespace qv
