#include "session/world_session.hpp"

#include "world/zone_runtime.hpp"

namespace qv {

namespace {

constexpr std::uint32_t firstNPCID = 1'000'000;

// The zone publishes the player's presence after the command.
void markPresence(server& zone, std::uint32_t player) {
  if (zone.zone && player != 0 && player < firstNPCID) zone.zone->presenceDirty.push_back(player);
}

}  // namespace

error joinWorldClient(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  client->id = player;
  client->ready = true;
  zone.clients[player] = client;
  markPresence(zone, player);
  return {};
}

void leaveWorldClient(server& zone, const std::shared_ptr<worldClient>& client) {
  const auto it = zone.clients.find(client->id);
  if (it == zone.clients.end() || it->second != client) return;
  client->ready = false;
  zone.clients.erase(it);
  markPresence(zone, client->id);
}

}  // namespace qv
