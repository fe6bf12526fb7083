#include "world/combat_outbox.hpp"

#include "protocol/later_layout.hpp"
#include "world/output.hpp"

namespace qv {

void queuePacket(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, sharedPacket packet) {
  if (!client || !packet) return;
  const auto [it, added] = outbox.index.try_emplace(client.get(), outbox.clients.size());
  if (added) outbox.clients.push_back({client, {}});
  outbox.clients[it->second].packets.push_back(std::move(packet));
}

// Stand-ins until the outbox's addressing rules are built.
bool knows(const worldClient& client, const character& c) {
  if (c.npc) return client.npcs.contains(c.id);
  return c.id == client.id || client.players.contains(c.id);
}

void queueCombat(server&, combatOutbox&, const character&, const character&, gameMessages) {}

gameMessages combatInterest(const server&, const worldClient&, const std::set<std::uint32_t>*) { return {}; }

void sendCombatUpdates(server& zone, combatOutbox& outbox) {
  const wallTime now = zone.clock->wallNow();
  std::map<const std::vector<std::uint8_t>*, result<std::vector<std::uint8_t>>> translated;
  for (auto& [client, packets] : outbox.clients) {
    for (const auto& packet : packets) {
      error err;
      if (client->target) {
        auto it = translated.find(packet.get());
        if (it == translated.end()) it = translated.emplace(packet.get(), targetPacket(*packet, now)).first;
        err = it->second ? sendEncoded(*client, *it->second) : it->second.error();
      } else {
        err = sendEncoded(*client, *packet);
      }
      if (err) {
        client->ready = false;
        disconnect(*client);
        break;
      }
    }
  }
  outbox = combatOutbox{};
}

}  // namespace qv
