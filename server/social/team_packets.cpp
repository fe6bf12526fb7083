#include "social/team_packets.hpp"

#include "world/output.hpp"

namespace qv {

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
  if (error err = send(client, packet, zone.clock->wallNow())) {
    client.ready = false;
    disconnect(client);
    return err;
  }
  return {};
}

}  // namespace qv
