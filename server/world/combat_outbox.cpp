#include "world/combat_outbox.hpp"
#include "world/fight_interest.hpp"

#include "net/client_output.hpp"
#include "protocol/combat_packets.hpp"
#include "protocol/later_layout.hpp"
#include "task/log.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace qv {

void queuePacket(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, sharedPacket packet) {
  if (!client || !packet) return;
  const auto at = static_cast<std::uint32_t>(outbox.packets.size());
  outbox.packets.push_back(std::move(packet));
  // A client's packets queued one after another stay one entry.
  if (!outbox.entries.empty()) {
    combatOutbox::entry& last = outbox.entries.back();
    if (last.client == client && last.to == at) {
      ++last.to;
      return;
    }
  }
  outbox.entries.push_back({.client = client, .from = at, .to = at + 1});
}

namespace {

bool hasSlot(std::span<const std::uint64_t> words, std::uint32_t slot) {
  return slot / 64 < words.size() && ((words[slot / 64] >> (slot % 64)) & 1u) != 0;
}

std::span<const std::uint64_t> wordsOf(const combatOutbox& outbox, const combatOutbox::entry& e) {
  return std::span(outbox.words).subspan(e.wordsFrom, e.wordsTo - e.wordsFrom);
}

// The slot whose bits stand for the client in this outbox, if any.
std::optional<std::uint32_t> slotIn(const combatOutbox& outbox, const worldClient& client) {
  const std::uint32_t slot = client.viewerSlot;
  if (slot < outbox.slotClients.size() && outbox.slotClients[slot].get() == &client) return slot;
  return std::nullopt;
}

std::vector<sharedPacket> queued(combatOutbox& outbox, const worldClient& client, bool take) {
  std::vector<sharedPacket> out;
  const std::optional<std::uint32_t> slot = slotIn(outbox, client);
  for (combatOutbox::entry& e : outbox.entries) {
    if (e.client) {
      if (e.client.get() != &client) continue;
      out.insert(out.end(), outbox.packets.begin() + e.from, outbox.packets.begin() + e.to);
      if (take) e.client.reset(), e.to = e.from;
      continue;
    }
    if (!slot || !hasSlot(wordsOf(outbox, e), *slot)) continue;
    out.insert(out.end(), outbox.packets.begin() + e.from, outbox.packets.begin() + e.to);
    if (take) outbox.words[e.wordsFrom + *slot / 64] &= ~(std::uint64_t{1} << (*slot % 64));
  }
  return out;
}

// Makes the outbox's bits of `slot` stand for `client` from now on. When
// they stood for another, that one's packets so far become entries of its
// own in their places.
void claimSlot(combatOutbox& outbox, std::uint32_t slot, const std::shared_ptr<worldClient>& client) {
  if (outbox.slotClients.size() <= slot) outbox.slotClients.resize(slot + 1);
  std::shared_ptr<worldClient>& held = outbox.slotClients[slot];
  if (held == client) return;
  if (held) {
    std::vector<combatOutbox::entry> entries;
    entries.reserve(outbox.entries.size() + 1);
    for (const combatOutbox::entry& e : outbox.entries) {
      entries.push_back(e);
      if (e.client || !hasSlot(wordsOf(outbox, e), slot)) continue;
      outbox.words[e.wordsFrom + slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
      entries.push_back({.client = held, .from = e.from, .to = e.to});
    }
    outbox.entries = std::move(entries);
  }
  held = client;
}

// The character of a connected client, or none while the zone lacks it.
const character* ownCharacter(const server& zone, const worldClient& client) {
  const auto it = zone.characters.find(client.id);
  return it == zone.characters.end() ? nullptr : it->second.get();
}

}  // namespace

std::vector<sharedPacket> queuedFor(const combatOutbox& outbox, const worldClient& client) {
  return queued(const_cast<combatOutbox&>(outbox), client, false);
}

std::vector<sharedPacket> takeQueued(combatOutbox& outbox, const worldClient& client) {
  return queued(outbox, client, true);
}

void queueOutbox(combatOutbox& to, combatOutbox&& from) {
  for (const combatOutbox::entry& e : from.entries) {
    if (e.client) {
      // Copied: other entries (a message for clients outside the index) may share them.
      for (std::uint32_t p = e.from; p < e.to; ++p) queuePacket(to, e.client, from.packets[p]);
      continue;
    }
    const std::span<const std::uint64_t> words = wordsOf(from, e);
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::uint64_t bits = words[w]; bits; bits &= bits - 1) {
        const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        claimSlot(to, slot, from.slotClients[slot]);
      }
    }
    const auto at = static_cast<std::uint32_t>(to.packets.size());
    to.packets.insert(to.packets.end(), from.packets.begin() + e.from, from.packets.begin() + e.to);
    const auto wordsFrom = static_cast<std::uint32_t>(to.words.size());
    to.words.insert(to.words.end(), words.begin(), words.end());
    to.entries.push_back({.client = nullptr,
                          .from = at,
                          .to = static_cast<std::uint32_t>(to.packets.size()),
                          .wordsFrom = wordsFrom,
                          .wordsTo = static_cast<std::uint32_t>(to.words.size())});
  }
  from = combatOutbox{};
}

void queueCombat(server& zone, combatOutbox& outbox, const character& first, const character& second,
                 gameMessages messages) {
  if (messages.empty()) return;
  const bool one = &first == &second;
  // Whether a client of the zone is to be told, looked at one by one.
  const auto offered = [&](const std::shared_ptr<worldClient>& client) {
    if (!client || !client->ready) return false;
    const character* own = ownCharacter(zone, *client);
    if (!own || own->playfield != first.playfield) return false;
    if (!knows(*client, first)) return false;
    return one || knows(*client, second);
  };
  // Encoded once and shared by every receiver.
  const auto at = static_cast<std::uint32_t>(outbox.packets.size());
  for (auto& m : messages) outbox.packets.push_back(sharePacket(std::move(m)));
  const auto to = static_cast<std::uint32_t>(outbox.packets.size());
  if (!viewersComplete(zone)) {
    for (const auto& [id, client] : zone.clients) {
      if (offered(client)) outbox.entries.push_back({.client = client, .from = at, .to = to});
    }
    return;
  }
  // Only a client that knows the first character can be told: the character
  // itself and its viewers, not every client of a crowded zone. A viewer the
  // index lists shows the first character already, and shows the second
  // exactly when its slot is among the second's viewers (or the second is
  // its own character): the viewers are the bits both sets have, and per
  // viewer only its client and character are looked at.
  viewerIndex& index = zone.viewers;
  const auto viewerWords = [&](const character& c) {
    return c.npc ? index.npcViewerWords(c.id) : index.playerViewerWords(c.id);
  };
  // The client of a player as the index holds it, or null.
  const auto indexed = [&](const character& c) -> std::shared_ptr<worldClient> {
    if (c.npc) return nullptr;
    const auto it = zone.clients.find(c.id);
    if (it == zone.clients.end() || !it->second) return nullptr;
    const std::shared_ptr<worldClient>& client = it->second;
    if (client->viewIndex != &index || index.member(client->viewerSlot) != client.get()) return nullptr;
    return client;
  };
  const std::vector<std::uint64_t>* firstViewers = viewerWords(first);
  const std::vector<std::uint64_t>* secondViewers = one ? nullptr : viewerWords(second);
  const std::shared_ptr<worldClient> secondSelf = one ? nullptr : indexed(second);

  const std::size_t size = firstViewers ? firstViewers->size() : 0;
  const auto wordsFrom = static_cast<std::uint32_t>(outbox.words.size());
  outbox.words.resize(wordsFrom + size);
  bool any = false;
  for (std::size_t w = 0; w < size; ++w) {
    std::uint64_t bits = (*firstViewers)[w];
    if (!one) {
      std::uint64_t both = secondViewers && w < secondViewers->size() ? (*secondViewers)[w] : 0;
      if (secondSelf && secondSelf->viewerSlot / 64 == w) both |= std::uint64_t{1} << (secondSelf->viewerSlot % 64);
      bits &= both;
    }
    std::uint64_t kept = 0;
    while (bits) {
      const std::uint64_t bit = bits & -bits;
      bits &= bits - 1;
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bit)));
      worldClient* v = index.member(slot);
      // The first character's own client is told below, as itself.
      if (!v || !v->ready || (!first.npc && v->id == first.id)) continue;
      const viewerDelivery& d = deliveryOf(zone, *v);
      if (!d.held || d.held->get() != v) continue;
      const character* own = d.self ? d.self->get() : nullptr;
      if (!own || own->playfield != first.playfield) continue;
      if (slot >= outbox.slotClients.size() || outbox.slotClients[slot].get() != v) claimSlot(outbox, slot, *d.held);
      kept |= bit;
    }
    outbox.words[wordsFrom + w] = kept;
    any = any || kept != 0;
  }
  if (!first.npc) {
    if (const auto self = zone.clients.find(first.id); self != zone.clients.end() && offered(self->second)) {
      if (const std::shared_ptr<worldClient> own = indexed(first); own == self->second) {
        const std::uint32_t slot = own->viewerSlot;
        if (outbox.words.size() < wordsFrom + slot / 64 + 1) outbox.words.resize(wordsFrom + slot / 64 + 1);
        claimSlot(outbox, slot, own);
        outbox.words[wordsFrom + slot / 64] |= std::uint64_t{1} << (slot % 64);
        any = true;
      } else {
        outbox.entries.push_back({.client = self->second, .from = at, .to = to});
      }
    }
  }
  if (!any) {
    outbox.words.resize(wordsFrom);
    return;
  }
  outbox.entries.push_back({.client = nullptr,
                            .from = at,
                            .to = to,
                            .wordsFrom = wordsFrom,
                            .wordsTo = static_cast<std::uint32_t>(outbox.words.size())});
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

// One client's packets in a stretch of entries for single clients, as the
// batch takes them.
struct clientRun {
  std::uint32_t slot = 0;
  std::uint32_t from = 0, to = 0;  // in the outbox's packets
};

// A packet of such a stretch: each distinct packet once, with the slots of
// the clients it is queued for.
struct outboxPacket {
  const std::vector<std::uint8_t>* packet = nullptr;
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> next;  // packets some client gets right after this one
  std::uint32_t before = 0;         // how many such links lead here
  bool later = false;
};

// Appends an outbox's packets for the clients that take them from the zone's
// batch (`inBatch`, by slot), entry by entry, so that each client's packets
// keep their order whether they were queued for it alone or for a
// character's viewers. A stretch of entries for single clients (a pass that
// shows many clients the same newcomers) appends each distinct packet once,
// with all its receivers, in an order that keeps every client's own.
class batchAppend {
 public:
  batchAppend(server& zone, const combatOutbox& outbox, outboxTranslations& translated,
              std::span<const std::uint64_t> inBatch, std::span<const std::uint64_t> later, std::string_view step)
      : zone_(zone),
        outbox_(outbox),
        translated_(translated),
        inBatch_(inBatch),
        later_(later),
        step_(step),
        fanout_(zone.viewers.fanout) {
    fanout_.cover(zone.viewers.slots());
  }

  void single(std::uint32_t slot, std::uint32_t from, std::uint32_t to) {
    if (from < to) runs_.push_back({slot, from, to});
  }

  void shared(std::span<const std::uint64_t> words, std::uint32_t from, std::uint32_t to) {
    flush();
    kept_.assign(words.size(), 0);
    std::uint32_t count = 0, single = 0;
    bool anyLater = false;
    for (std::size_t w = 0; w < words.size(); ++w) {
      kept_[w] = words[w] & (w < inBatch_.size() ? inBatch_[w] : 0);
      if (kept_[w] == 0) continue;
      count += static_cast<std::uint32_t>(std::popcount(kept_[w]));
      single = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(kept_[w])));
      anyLater = anyLater || (kept_[w] & (w < later_.size() ? later_[w] : 0)) != 0;
    }
    if (count == 0) return;
    for (std::uint32_t i = from; i < to; ++i) {
      const std::vector<std::uint8_t>& packet = *outbox_.packets[i];
      std::span<const std::uint8_t> translation;
      if (anyLater) translation = *translated_.of(packet);  // translatable: checked before
      // Each receiver's bytes (by its layout) are counted in the batch the
      // packet goes into.
      fanoutRoom(zone_, 1);
      const std::size_t sizes[2] = {packet.size(), anyLater ? translation.size() : packet.size()};
      for (std::size_t w = 0; w < kept_.size(); ++w) {
        const std::uint64_t takesLater = w < later_.size() ? later_[w] : 0;
        for (std::uint64_t bits = kept_[w]; bits; bits &= bits - 1) {
          const std::uint64_t bit = bits & -bits;
          const std::size_t slot = w * 64 + static_cast<std::size_t>(std::countr_zero(bit));
          fanout_.bytes[slot] += sizes[(takesLater & bit) != 0 ? 1 : 0];
        }
      }
      appendFanout(zone_, packet, translation, count == 1 ? std::span<const std::uint64_t>{} : kept_, single, false,
                   step_);
    }
  }

  // Appends the stretch of single entries gathered so far.
  void flush() {
    if (runs_.empty()) return;
    if (!ordered()) {
      // No order keeps every client's (a packet queued twice for one): each
      // client's packets go as they were queued, one message each.
      for (const clientRun& r : runs_) {
        for (std::uint32_t i = r.from; i < r.to; ++i) {
          const std::vector<std::uint8_t>& packet = *outbox_.packets[i];
          const std::span<const std::uint8_t> translation = takesLater(r.slot)
                                                                ? std::span<const std::uint8_t>(*translated_.of(packet))
                                                                : std::span<const std::uint8_t>{};
          fanoutRoom(zone_, 1);
          fanout_.bytes[r.slot] += translation.empty() ? packet.size() : translation.size();
          appendFanout(zone_, packet, translation, {}, r.slot, false, step_);
        }
      }
    }
    runs_.clear();
  }

 private:
  bool takesLater(std::uint32_t slot) const {
    return slot / 64 < later_.size() && ((later_[slot / 64] >> (slot % 64)) & 1u) != 0;
  }

  // Appends the stretch with each distinct packet once, when an order that
  // keeps every client's exists (every client's packets are a path through
  // them); false, with nothing appended, when none does.
  bool ordered() {
    constexpr std::uint32_t none = ~0u;
    std::vector<outboxPacket> packets;
    std::unordered_map<const void*, std::uint32_t> byPacket;
    std::vector<std::uint32_t> prev(zone_.viewers.slots(), none);
    for (const clientRun& r : runs_) {
      for (std::uint32_t i = r.from; i < r.to; ++i) {
        const std::vector<std::uint8_t>* p = outbox_.packets[i].get();
        const auto [it, added] = byPacket.try_emplace(p, static_cast<std::uint32_t>(packets.size()));
        if (added) {
          packets.emplace_back();
          packets.back().packet = p;
        }
        outboxPacket& node = packets[it->second];
        if (!node.slots.empty() && node.slots.back() == r.slot) return false;
        node.slots.push_back(r.slot);
        node.later = node.later || takesLater(r.slot);
        if (prev[r.slot] != none) {
          packets[prev[r.slot]].next.push_back(it->second);
          ++node.before;
        }
        prev[r.slot] = it->second;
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
    std::vector<std::uint64_t> words;
    for (std::uint32_t n : order) {
      const outboxPacket& node = packets[n];
      const std::span<const std::uint8_t> translation =
          node.later ? std::span<const std::uint8_t>(*translated_.of(*node.packet)) : std::span<const std::uint8_t>{};
      words.clear();
      fanoutRoom(zone_, 1);
      const std::size_t sizes[2] = {node.packet->size(), node.later ? translation.size() : node.packet->size()};
      for (std::uint32_t slot : node.slots) {
        fanout_.bytes[slot] += sizes[takesLater(slot) ? 1 : 0];
        if (words.size() <= slot / 64) words.resize(slot / 64 + 1);
        words[slot / 64] |= std::uint64_t{1} << (slot % 64);
      }
      appendFanout(zone_, *node.packet, translation, node.slots.size() == 1 ? std::span<const std::uint64_t>{} : words,
                   node.slots.front(), false, step_);
    }
    return true;
  }

  server& zone_;
  const combatOutbox& outbox_;
  outboxTranslations& translated_;
  std::span<const std::uint64_t> inBatch_, later_;
  std::string_view step_;
  zoneFanout& fanout_;
  std::vector<clientRun> runs_;
  std::vector<std::uint64_t> kept_;
};

void setSlot(std::vector<std::uint64_t>& words, std::uint32_t slot) {
  if (words.size() <= slot / 64) words.resize(slot / 64 + 1);
  words[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

}  // namespace

void sendCombatUpdates(server& zone, combatOutbox& outbox, std::string_view step) {
  outboxTranslations translated(zone.clock->wallNow());
  viewerIndex& index = zone.viewers;
  // A ready, connected client of the zone's index takes its packets from the
  // zone's batch; any other is sent its own below. Only a ready client is
  // batched: a failed send of one that is not is not logged, which its
  // direct send keeps.
  const auto batchable = [&](const worldClient& client, std::uint32_t slot) {
    return client.ready && client.conn && client.viewIndex == &index && client.viewerSlot == slot &&
           index.member(slot) == &client;
  };
  // By slot: the viewers' bits that stand for a client taking the batch
  // (the slot's member), and the later-layout ones among all batched
  // clients; a slot has one such client at most.
  std::vector<std::uint64_t> inBatch, later;
  for (std::uint32_t slot = 0; slot < outbox.slotClients.size(); ++slot) {
    const worldClient* client = outbox.slotClients[slot].get();
    if (!client || !batchable(*client, slot)) continue;
    setSlot(inBatch, slot);
    if (client->target) setSlot(later, slot);
  }
  std::vector<bool> entryInBatch(outbox.entries.size());
  for (std::size_t i = 0; i < outbox.entries.size(); ++i) {
    const worldClient* client = outbox.entries[i].client.get();
    if (!client || !batchable(*client, client->viewerSlot)) continue;
    entryInBatch[i] = true;
    if (client->target) setSlot(later, client->viewerSlot);
  }

  // A later-layout client whose packet cannot be translated gets none of
  // them (its queue would have been discarded with the failure).
  std::vector<std::uint64_t> lost;
  std::vector<worldClient*> failed;
  std::vector<error> failures;
  const auto lose = [&](worldClient& client, const error& err) {
    const std::uint32_t slot = client.viewerSlot;
    if (slot / 64 < lost.size() && ((lost[slot / 64] >> (slot % 64)) & 1u) != 0) return;
    setSlot(lost, slot);
    failed.push_back(&client);
    failures.push_back(err);
  };
  for (std::size_t i = 0; i < outbox.entries.size(); ++i) {
    const combatOutbox::entry& e = outbox.entries[i];
    if (e.client) {
      if (!entryInBatch[i] || !e.client->target) continue;
      for (std::uint32_t p = e.from; p < e.to; ++p) {
        if (const auto& t = translated.of(*outbox.packets[p]); !t) {
          lose(*e.client, t.error());
          break;
        }
      }
      continue;
    }
    const std::span<const std::uint64_t> words = wordsOf(outbox, e);
    bool anyLater = false;
    for (std::size_t w = 0; w < words.size() && w < later.size() && w < inBatch.size() && !anyLater; ++w)
      anyLater = (words[w] & inBatch[w] & later[w]) != 0;
    if (!anyLater) continue;
    for (std::uint32_t p = e.from; p < e.to; ++p) {
      const auto& t = translated.of(*outbox.packets[p]);
      if (t) continue;
      for (std::size_t w = 0; w < words.size() && w < later.size() && w < inBatch.size(); ++w) {
        for (std::uint64_t bits = words[w] & inBatch[w] & later[w]; bits; bits &= bits - 1)
          lose(*outbox.slotClients[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))], t.error());
      }
      break;
    }
  }
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (failed[i]->ready) logf("{}: {}", step, failures[i]);
    failed[i]->ready = false;
    disconnect(*failed[i]);
  }

  const auto isLost = [&](std::uint32_t slot) {
    return slot / 64 < lost.size() && ((lost[slot / 64] >> (slot % 64)) & 1u) != 0;
  };
  {
    std::vector<std::uint64_t> kept = inBatch;
    for (std::size_t w = 0; w < lost.size() && w < kept.size(); ++w) kept[w] &= ~lost[w];
    batchAppend batch(zone, outbox, translated, kept, later, step);
    for (std::size_t i = 0; i < outbox.entries.size(); ++i) {
      const combatOutbox::entry& e = outbox.entries[i];
      if (!e.client) {
        batch.shared(wordsOf(outbox, e), e.from, e.to);
      } else if (entryInBatch[i] && !isLost(e.client->viewerSlot)) {
        batch.single(e.client->viewerSlot, e.from, e.to);
      }
    }
    batch.flush();
  }

  // The others, each with its packets in their order.
  std::vector<std::pair<worldClient*, std::vector<const std::vector<std::uint8_t>*>>> direct;
  std::unordered_map<const worldClient*, std::size_t> directIndex;
  const auto directly = [&](worldClient& client, std::uint32_t from, std::uint32_t to) {
    const auto [it, added] = directIndex.try_emplace(&client, direct.size());
    if (added) direct.push_back({&client, {}});
    auto& packets = direct[it->second].second;
    for (std::uint32_t p = from; p < to; ++p) packets.push_back(outbox.packets[p].get());
  };
  for (std::size_t i = 0; i < outbox.entries.size(); ++i) {
    const combatOutbox::entry& e = outbox.entries[i];
    if (e.client) {
      if (!entryInBatch[i]) directly(*e.client, e.from, e.to);
      continue;
    }
    const std::span<const std::uint64_t> words = wordsOf(outbox, e);
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::uint64_t bits = words[w] & ~(w < inBatch.size() ? inBatch[w] : 0); bits; bits &= bits - 1)
        directly(*outbox.slotClients[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))], e.from, e.to);
    }
  }
  std::vector<std::span<const std::uint8_t>> views;
  for (auto& [client, packets] : direct) {
    // Each client's packets go in one append (one lock and one wake, not one
    // per packet); a packet that cannot be translated ends its run there.
    views.clear();
    views.reserve(packets.size());
    error failed;
    for (const auto* packet : packets) {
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
  const std::vector<sharedPacket> own = takeQueued(outbox, *client);
  sendCombatUpdates(zone, outbox);
  if (answered) return answered;
  for (const sharedPacket& p : own)
    if (error err = send(*client, *p, now)) return err;
  return {};
}

}  // namespace qv
