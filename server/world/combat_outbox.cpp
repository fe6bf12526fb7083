#include "world/combat_outbox.hpp"
#include "world/fight_interest.hpp"

#include "net/client_output.hpp"
#include "protocol/combat_packets.hpp"
#include "protocol/later_layout.hpp"
#include "task/log.hpp"
#include "world/output.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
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

namespace {

// The attack message of one entry of the fighting table, when the client
// sees both sides (and, with a seen set, one of them is in it).
void fightInterest(const server& zone, const worldClient& client, const character& own, const character& fighter,
                   const std::set<std::uint32_t>* newlySeen, gameMessages& out) {
  // Most fights concern none of the newly seen: passed over before any look-up.
  if (newlySeen && !newlySeen->contains(fighter.id) && !newlySeen->contains(fighter.fighting)) return;
  const auto target = zone.characters.find(fighter.fighting);
  if (target == zone.characters.end() || !target->second) return;
  const character& t = *target->second;
  if (fighter.playfield != own.playfield || t.playfield != fighter.playfield) return;
  if (!knows(client, fighter) || !knows(client, t)) return;
  if (newlySeen && !newlySeen->contains(fighter.id) && !newlySeen->contains(t.id)) return;
  out.push_back(attackPacket(fighter.id, t.id));
}

}  // namespace

gameMessages combatInterest(const server& zone, const worldClient& client, const std::set<std::uint32_t>* newlySeen) {
  gameMessages out;
  const character* own = ownCharacter(zone, client);
  if (!own) return out;
  for (const auto& [id, fighter] : zone.fighting) {
    if (fighter) fightInterest(zone, client, *own, *fighter, newlySeen, out);
  }
  return out;
}

zoneFights fightsNow(const server& zone) {
  zoneFights fights;
  for (const auto& [key, fighter] : zone.fighting) {
    if (!fighter) continue;
    fights.byCharacter[fighter->id].push_back(key);
    if (fighter->fighting != fighter->id) fights.byCharacter[fighter->fighting].push_back(key);
  }
  return fights;
}

gameMessages combatInterest(const server& zone, const worldClient& client, const std::set<std::uint32_t>& newlySeen,
                            const zoneFights& fights) {
  gameMessages out;
  const character* own = ownCharacter(zone, client);
  if (!own) return out;
  // Only a fight whose fighter or target is newly seen can be told; the
  // table's order is its keys' order.
  std::vector<std::uint32_t> keys;
  for (std::uint32_t id : newlySeen) {
    if (auto f = fights.byCharacter.find(id); f != fights.byCharacter.end())
      keys.insert(keys.end(), f->second.begin(), f->second.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (std::uint32_t key : keys) {
    const auto entry = zone.fighting.find(key);
    if (entry != zone.fighting.end() && entry->second)
      fightInterest(zone, client, *own, *entry->second, &newlySeen, out);
  }
  return out;
}

namespace {

// As many `sendEncoded` calls that stop at the first failure: once the
// client's writer runs, under one lock and one wake; before, a direct write
// per packet as those calls make.
error sendEncodedRun(worldClient& client, std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return {};
  if (!client.conn) return closedConnection();
  if (client.output->writerStarted()) return client.output->enqueueStampedAll(*client.conn, packets, client.id);
  for (const auto& packet : packets) {
    if (error err = sendEncoded(client, packet)) return err;
  }
  return {};
}

}  // namespace

void sendCombatUpdates(server& zone, combatOutbox& outbox, std::string_view step) {
  const wallTime now = zone.clock->wallNow();
  std::unordered_map<const std::vector<std::uint8_t>*, result<std::vector<std::uint8_t>>> translated;
  std::vector<std::span<const std::uint8_t>> views;
  for (auto& [client, packets] : outbox.clients) {
    // Each client's packets go in one append (one lock and one wake, not one
    // per packet); a packet that cannot be translated ends its run there.
    views.clear();
    views.reserve(packets.size());
    error failed;
    for (const auto& packet : packets) {
      if (!client->target) {
        views.emplace_back(*packet);
        continue;
      }
      auto it = translated.find(packet.get());
      if (it == translated.end()) it = translated.emplace(packet.get(), targetPacket(*packet, now)).first;
      if (!it->second) {
        failed = it->second.error();
        break;
      }
      views.emplace_back(*it->second);
    }
    // A failure among the packets before the untranslatable one came first.
    if (error queued = sendEncodedRun(*client, views)) failed = std::move(queued);
    if (failed) {
      if (client->ready) logf("{}: {}", step, failed);
      client->ready = false;
      disconnect(*client);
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
