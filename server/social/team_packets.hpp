#pragma once
// What a joining or ready player is shown of its team, and the resource
// display of a team mate.
#include "world/combat_outbox.hpp"
#include "world/state.hpp"
#include "world/zone_runtime.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

// The roster messages of the player's team.
gameMessages teamPackets(const server& zone, const character& player);

// Queues the character's health and nano display for its team mates.
void queueTeamResources(server& zone, combatOutbox& outbox, const character& c);

// The eight (stat, value) pairs of a character's resource display, in this
// order: 343 and 364 by breed, 342 and 363 its health and nano regeneration
// intervals, 214 nano, 221 maximum nano, 1 maximum health, 27 health.
std::array<std::pair<std::uint32_t, std::uint32_t>, 8> teamResourceStats(const server& zone, const character& c);

// The team side message for a player of this zone, built from the sides of
// its team's members; empty when there is nothing to send.
std::vector<std::uint8_t> teamSidePacket(const server& zone, std::uint32_t member);

// Re-sends the team side message to a player in whatever zone holds it (a
// team mate's side changed elsewhere). Sent as a cross-zone message.
class teamSideChanged final : public zoneCommand {
 public:
  explicit teamSideChanged(std::uint32_t p) : player(p) {}
  error execute(server& zone) override;
  const std::uint32_t player;
};

}  // namespace qv
