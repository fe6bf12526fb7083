#include "world/combat_outbox.hpp"

#include "protocol/combat_packets.hpp"
#include "protocol/later_layout.hpp"
#include "task/log.hpp"
#include "world/output.hpp"

#include <utility>

namespace qv {

void queuePacket(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, sharedPacket packet) {
  if (!client || !packet) return;
  const auto [it, added] = outbox.index.try_emplace(client.get(), outbox.clients.size());
  if (added) outbox.clients.push_back({client, {}});
  outbox.clients[it->second].packets.push_back(std::move(packet));
}

bool knows(const worldClient& client, const character& c) {
  if (c.npc) return client.npcs.contains(c.id);
  return c.id == client.id || client.players.contains(c.id);
}

namespace {

// The character of a connected client, or none while the zone lacks it.
const character* ownCharacter(const server& zone, const worldClient& client) {
  const auto it = zone.characters.find(client.id);
  return it == zone.characters.end() ? nullptr : it->second.get();
}

}  // namespace

void queueCombat(server& zone, combatOutbox& outbox, const character& first, const character& second,
                 gameMessages messages) {
  if (messages.empty()) return;
  // Encoded once and shared by every receiver.
  std::vector<sharedPacket> shared;
  shared.reserve(messages.size());
  for (auto& m : messages) shared.push_back(sharePacket(std::move(m)));
  // A viewer the index lists shows the first character already; a message
  // about one character asks nothing more.
  const bool one = &first == &second;
  const auto offer = [&](const std::shared_ptr<worldClient>& client, bool showsFirst) {
    if (!client || !client->ready) return;
    const character* own = ownCharacter(zone, *client);
    if (!own || own->playfield != first.playfield) return;
    if (!showsFirst && !knows(*client, first)) return;
    if (!one && !knows(*client, second)) return;
    for (const auto& p : shared) queuePacket(outbox, client, p);
  };
  if (!viewersComplete(zone)) {
    for (const auto& [id, client] : zone.clients) offer(client, false);
    return;
  }
  // Only a client that knows the first character can be told: the character
  // itself and its viewers, not every client of a crowded zone.
  if (!first.npc) {
    if (const auto self = zone.clients.find(first.id); self != zone.clients.end()) offer(self->second, false);
  }
  const auto& viewers = first.npc ? zone.viewers.npcViewers(first.id) : zone.viewers.playerViewers(first.id);
  for (worldClient* v : viewers) {
    if (v->id == first.id && !first.npc) continue;
    const auto entry = zone.clients.find(v->id);
    if (entry != zone.clients.end() && entry->second.get() == v) offer(entry->second, true);
  }
}

gameMessages combatInterest(const server& zone, const worldClient& client, const std::set<std::uint32_t>* newlySeen) {
  gameMessages out;
  const character* own = ownCharacter(zone, client);
  if (!own) return out;
  for (const auto& [id, fighter] : zone.fighting) {
    if (!fighter) continue;
    // Most fights concern none of the newly seen: passed over before any look-up.
    if (newlySeen && !newlySeen->contains(fighter->id) && !newlySeen->contains(fighter->fighting)) continue;
    const auto target = zone.characters.find(fighter->fighting);
    if (target == zone.characters.end() || !target->second) continue;
    const character& t = *target->second;
    if (fighter->playfield != own->playfield || t.playfield != fighter->playfield) continue;
    if (!knows(client, *fighter) || !knows(client, t)) continue;
    if (newlySeen && !newlySeen->contains(fighter->id) && !newlySeen->contains(t.id)) continue;
    out.push_back(attackPacket(fighter->id, t.id));
  }
  return out;
}

void sendCombatUpdates(server& zone, combatOutbox& outbox, std::string_view step) {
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
        if (client->ready) logf("{}: {}", step, err);
        client->ready = false;
        disconnect(*client);
        break;
      }
    }
  }
  outbox = combatOutbox{};
}

error sendCombatUpdatesAfterAnswer(server& zone, combatOutbox& outbox, const std::shared_ptr<worldClient>& client,
                                   const error& answered, wallTime now) {
  std::vector<sharedPacket> own;
  if (auto at = outbox.index.find(client.get()); at != outbox.index.end())
    own = std::exchange(outbox.clients[at->second].packets, {});
  sendCombatUpdates(zone, outbox);
  if (answered) return answered;
  for (const sharedPacket& p : own)
    if (error err = send(*client, *p, now)) return err;
  return {};
}

}  // namespace qv
