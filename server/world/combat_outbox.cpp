#include "world/combat_outbox.hpp"
#include "world/fight_interest.hpp"

#include "net/client_output.hpp"
#include "protocol/combat_packets.hpp"
#include "protocol/later_layout.hpp"
#include "task/log.hpp"

#include <algorithm>
#include <cstdint>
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

namespace {

// The character of a connected client, or none while the zone lacks it.
const character* ownCharacter(const server& zone, const worldClient& client) {
  const auto it = zone.characters.find(client.id);
  return it == zone.characters.end() ? nullptr : it->second.get();
}

// `queuePacket` of each of `packets` for a viewer, its entry found by its
// slot in the zone's index.
void queueForViewer(combatOutbox& outbox, const std::shared_ptr<worldClient>& client,
                    const std::vector<sharedPacket>& packets) {
  const std::uint32_t slot = client->viewerSlot;
  if (outbox.bySlot.size() <= slot) outbox.bySlot.resize(slot + 1);
  std::uint32_t& at = outbox.bySlot[slot];
  if (at == 0 || outbox.clients[at - 1].client != client) {
    const auto [it, added] = outbox.index.try_emplace(client.get(), outbox.clients.size());
    if (added) outbox.clients.push_back({client, {}});
    at = static_cast<std::uint32_t>(it->second + 1);
  }
  auto& queued = outbox.clients[at - 1].packets;
  queued.insert(queued.end(), packets.begin(), packets.end());
}

}  // namespace

void queueCombat(server& zone, combatOutbox& outbox, const character& first, const character& second,
                 gameMessages messages) {
  if (messages.empty()) return;
  // Encoded once and shared by every receiver.
  std::vector<sharedPacket> shared;
  shared.reserve(messages.size());
  for (auto& m : messages) shared.push_back(sharePacket(std::move(m)));
  const bool one = &first == &second;
  const auto offer = [&](const std::shared_ptr<worldClient>& client) {
    if (!client || !client->ready) return;
    const character* own = ownCharacter(zone, *client);
    if (!own || own->playfield != first.playfield) return;
    if (!knows(*client, first)) return;
    if (!one && !knows(*client, second)) return;
    for (const auto& p : shared) queuePacket(outbox, client, p);
  };
  if (!viewersComplete(zone)) {
    for (const auto& [id, client] : zone.clients) offer(client);
    return;
  }
  // Only a client that knows the first character can be told: the character
  // itself and its viewers, not every client of a crowded zone.
  if (!first.npc) {
    if (const auto self = zone.clients.find(first.id); self != zone.clients.end()) offer(self->second);
  }
  // A viewer the index lists shows the first character already, and shows
  // the second exactly when its slot is among the second's viewers (or the
  // second is its own character): per viewer no set is searched and no
  // table looked up.
  const auto& viewers = first.npc ? zone.viewers.npcViewers(first.id) : zone.viewers.playerViewers(first.id);
  const viewerRange secondViewers =
      one ? viewerRange{} : (second.npc ? zone.viewers.npcViewers(second.id) : zone.viewers.playerViewers(second.id));
  for (worldClient* v : viewers) {
    if (v->id == first.id && !first.npc) continue;
    const viewerDelivery& d = deliveryOf(zone, *v);
    if (!d.held || d.held->get() != v || !v->ready) continue;
    const character* own = d.self ? d.self->get() : nullptr;
    if (!own || own->playfield != first.playfield) continue;
    if (!one && !(!second.npc && second.id == v->id) && !secondViewers.contains(*v)) continue;
    queueForViewer(outbox, *d.held, shared);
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
  if (error err = releaseHeldRelays(client)) return err;
  if (client.output->writerStarted()) return client.output->enqueueStampedAll(*client.conn, packets, client.id);
  for (const auto& packet : packets) {
    if (error err = sendEncoded(client, packet)) return err;
  }
  return {};
}

}  // namespace

namespace {

// The later layout of each packet of one send, translated on first need and
// found again by the packet's address: a crowd's send asks once per packet
// and receiver, millions of times, so the table probes a flat array instead
// of hashing into nodes.
class outboxTranslations {
 public:
  explicit outboxTranslations(wallTime now) : now_(now) {}

  const result<std::vector<std::uint8_t>>& of(const std::vector<std::uint8_t>& packet) {
    if (slots_.empty()) slots_.resize(1024);
    std::size_t at = home(&packet);
    while (slots_[at].first) {
      if (slots_[at].first == &packet) return done_[slots_[at].second];
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = {&packet, static_cast<std::uint32_t>(done_.size())};
    done_.push_back(targetPacket(packet, now_));
    // Kept at most half full; each translation owns its bytes, so views of
    // the earlier ones stay valid as `done_` grows.
    if (done_.size() * 2 > slots_.size()) grow();
    return done_.back();
  }

 private:
  std::size_t home(const void* key) const {
    const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
  }
  void grow() {
    auto old = std::exchange(slots_, std::vector<std::pair<const void*, std::uint32_t>>(slots_.size() * 2));
    for (const auto& entry : old) {
      if (!entry.first) continue;
      std::size_t at = home(entry.first);
      while (slots_[at].first) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = entry;
    }
  }

  wallTime now_;
  std::vector<std::pair<const void*, std::uint32_t>> slots_;  // a null key: free
  std::vector<result<std::vector<std::uint8_t>>> done_;
};

}  // namespace

namespace {

// The packets of an outbox as the batch takes them: each distinct packet
// once, with the slots of the clients of the zone's index it is queued for.
struct outboxPacket {
  const std::vector<std::uint8_t>* packet = nullptr;
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> next;  // packets some client gets right after this one
  std::uint32_t before = 0;         // how many such links lead here
  bool later = false;
};

// Appends the packets of the clients of the zone's index to its batch in an
// order that keeps each client's own (every client's list is a path through
// them), and marks those clients in `batched`. False, with nothing appended,
// when no such order exists (a packet queued twice for one client).
bool appendOutbox(server& zone, const combatOutbox& outbox, outboxTranslations& translated, std::vector<bool>& batched,
                  std::vector<worldClient*>& failed, std::vector<error>& failures, std::string_view step) {
  std::vector<outboxPacket> packets;
  std::unordered_map<const void*, std::uint32_t> byPacket;
  std::vector<std::uint8_t> takesLater;  // by slot of every client batched: 1 for the later layout
  constexpr std::uint32_t none = ~0u;
  for (std::size_t i = 0; i < outbox.clients.size(); ++i) {
    const auto& [client, queued] = outbox.clients[i];
    // Only a ready client is batched: a failed send of one that is not is
    // not logged, which its direct send below keeps.
    if (!client || !client->ready || queued.empty() || !client->conn || client->viewIndex != &zone.viewers) continue;
    batched[i] = true;
    const std::uint32_t slot = client->viewerSlot;
    if (takesLater.size() <= slot) takesLater.resize(slot + 1);
    takesLater[slot] = client->target ? 1 : 0;
    std::uint32_t prev = none;
    for (const sharedPacket& p : queued) {
      const auto [it, added] = byPacket.try_emplace(p.get(), static_cast<std::uint32_t>(packets.size()));
      if (added) {
        packets.emplace_back();
        packets.back().packet = p.get();
      }
      outboxPacket& node = packets[it->second];
      if (!node.slots.empty() && node.slots.back() == slot) return false;
      node.slots.push_back(slot);
      node.later = node.later || client->target;
      if (prev != none) {
        packets[prev].next.push_back(it->second);
        ++node.before;
      }
      prev = it->second;
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(packets.size());
  for (std::uint32_t n = 0; n < packets.size(); ++n) {
    if (packets[n].before == 0) order.push_back(n);
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (std::uint32_t n : packets[order[k]].next) {
      if (--packets[n].before == 0) order.push_back(n);
    }
  }
  if (order.size() != packets.size()) return false;

  // A later-layout client whose packet cannot be translated gets none of
  // them (its queue would have been discarded with the failure).
  // Views of the translations' own bytes, which stay where they are as the
  // table of translations grows.
  std::vector<std::span<const std::uint8_t>> later(packets.size());
  std::vector<bool> lost;
  for (std::uint32_t n : order) {
    if (!packets[n].later) continue;
    const auto& t = translated.of(*packets[n].packet);
    if (t) {
      later[n] = *t;
      continue;
    }
    for (std::uint32_t slot : packets[n].slots) {
      worldClient* client = zone.viewers.member(slot);
      if (!client || !client->target) continue;
      if (lost.size() <= slot) lost.resize(slot + 1);
      if (lost[slot]) continue;
      lost[slot] = true;
      failed.push_back(client);
      failures.push_back(t.error());
    }
  }
  std::vector<std::uint64_t> words;
  zoneFanout& fanout = zone.viewers.fanout;
  fanout.cover(takesLater.size());
  for (std::uint32_t n : order) {
    const outboxPacket& node = packets[n];
    words.clear();
    std::uint32_t kept = 0, single = 0;
    // Each receiver's bytes (by its layout) are counted as it is marked, in
    // the batch the packet goes into.
    fanoutRoom(zone, 1);
    const std::size_t sizes[2] = {node.packet->size(), later[n].empty() ? node.packet->size() : later[n].size()};
    for (std::uint32_t slot : node.slots) {
      if (slot < lost.size() && lost[slot]) continue;
      fanout.bytes[slot] += sizes[takesLater[slot]];
      if (words.size() <= slot / 64) words.resize(slot / 64 + 1);
      words[slot / 64] |= std::uint64_t{1} << (slot % 64);
      single = slot;
      ++kept;
    }
    if (kept == 0) continue;
    appendFanout(zone, *node.packet, later[n], kept == 1 ? std::span<const std::uint64_t>{} : words, single, false,
                 step);
  }
  return true;
}

}  // namespace

void sendCombatUpdates(server& zone, combatOutbox& outbox, std::string_view step) {
  outboxTranslations translated(zone.clock->wallNow());
  // The clients of the zone's index take their packets from its batch.
  std::vector<bool> batched(outbox.clients.size());
  std::vector<worldClient*> failed;
  std::vector<error> failures;
  if (!appendOutbox(zone, outbox, translated, batched, failed, failures, step)) {
    std::fill(batched.begin(), batched.end(), false);
    failed.clear();
    failures.clear();
  }
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (failed[i]->ready) logf("{}: {}", step, failures[i]);
    failed[i]->ready = false;
    disconnect(*failed[i]);
  }
  std::vector<std::span<const std::uint8_t>> views;
  for (std::size_t i = 0; i < outbox.clients.size(); ++i) {
    if (batched[i]) continue;
    auto& [client, packets] = outbox.clients[i];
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
      const auto& later = translated.of(*packet);
      if (!later) {
        failed = later.error();
        break;
      }
      views.emplace_back(*later);
    }
    // A failure among the packets before the untranslatable one came first.
    if (error queued = sendEncodedRun(*client, views)) failed = std::move(queued);
    if (failed) {
      if (client->ready) logf("{}: {}", step, failed);
      client->ready = false;
      disconnect(*client);
    }
  }
  flushFanout(zone, step);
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
