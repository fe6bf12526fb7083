/*
 * Builds the resource display of a team mate and re-sends a player's team side message. The
 * display pairs fixed values looked up by breed with figures computed from the zone's stat tables
 * and the character. The re-send runs as a zone command and gives up quietly unless the player is
 * here, ready and not loading.
 */
#include "social/team_packets.hpp"

#include "combat/combat_ticks.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"

#include <array>

namespace qv {

namespace {

// The display values of stats 343 and 364, by breed (appearance bits 4 to 6).
constexpr std::array<std::uint32_t, 8> healthDisplay{2, 3, 3, 2, 4, 6, 2, 2};
constexpr std::array<std::uint32_t, 8> nanoDisplay{2, 3, 3, 4, 2, 1, 2, 2};

}  // namespace

// stand-in: replaced by the team messages
gameMessages teamPackets(const server&, const character&) { return {}; }

// stand-in: replaced by the team messages
void queueTeamResources(server&, combatOutbox&, const character&) {}

// stand-in: replaced by the team messages
std::vector<std::uint8_t> teamSidePacket(const server&, std::uint32_t) { return {}; }

error teamSideChanged::execute(server& zone) {
  const auto it = zone.clients.find(player);
  if (it == zone.clients.end() || !it->second || !it->second->ready || it->second->loading) return {};
  const auto packet = teamSidePacket(zone, player);
  if (packet.empty()) return {};
  worldClient& client = *it->second;
  // A failed send ends the connection. Clearing ready first makes a later command for this client
  // stop at the check above.
  if (error err = send(client, packet, zone.clock->wallNow())) {
    client.ready = false;
    disconnect(client);
    return err;
  }
  return {};
}

std::array<std::pair<std::uint32_t, std::uint32_t>, 8> teamResourceStats(const server& zone, const character& c) {
  const statContent& t = *zone.statTables;
  // The mask keeps the index within the eight entries: appearance 0x50 gives breed 5, so stat 343
  // is 6 and stat 364 is 1.
  const std::size_t breed = (c.appearance >> 4) & 7;
  const auto [healthInterval, nanoInterval] = regenerationIntervals(t, c);
  return {{{343, healthDisplay[breed]},
           {342, healthInterval},
           {364, nanoDisplay[breed]},
           {363, nanoInterval},
           {214, c.nano},
           {221, maximumNano(t, c)},
           {1, maximumHealth(t, c)},
           {27, c.health}}};
}

}  // namespace qv
