#include "world/output.hpp"
#include "protocol/message_types.hpp"

#include "net/client_output.hpp"
#include "protocol/bytes.hpp"
#include "protocol/later_layout.hpp"
#include "protocol/message_packet.hpp"
#include "world/follow_packets.hpp"
#include "task/log.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

namespace qv {

namespace {

// Ends the attack of the identified character on the receiver's screen.

bool gameMessage(std::span<const std::uint8_t> packet) {
  return packet.size() >= 4 && getU16(packet, 2) == gameMessagePacketType;
}

bool sees(const worldClient& client, std::uint32_t id) {
  return id == client.id || client.players.contains(id) || client.npcs.contains(id);
}

// Look-ups made in rising key order step along the map from the last one
// instead of descending from its root each time (a broadcast to a crowd looks
// up every receiver and its character).
template <typename Map>
class mapCursor {
 public:
  explicit mapCursor(const Map& map) : map_(&map), at_(map.begin()) {}
  typename Map::const_iterator find(const typename Map::key_type& key) {
    for (int step = 0; step < 4 && at_ != map_->end() && at_->first < key; ++step) ++at_;
    if (at_ == map_->end() || at_->first != key) at_ = map_->lower_bound(key);
    return at_ != map_->end() && at_->first == key ? at_ : map_->end();
  }

 private:
  const Map* map_;
  typename Map::const_iterator at_;
};

}  // namespace

const viewerDelivery& deliveryOf(server& zone, const worldClient& viewer) {
  if (zone.deliveries.size() <= viewer.viewerSlot) zone.deliveries.resize(viewer.viewerSlot + 1);
  viewerDelivery& d = zone.deliveries[viewer.viewerSlot];
  if (d.id == viewer.id && d.clientsRevision == zone.clients.revision() &&
      d.charactersRevision == zone.characters.revision() && d.clientsSize == zone.clients.size() &&
      d.charactersSize == zone.characters.size()) {
    return d;
  }
  const auto held = zone.clients.find(viewer.id);
  const auto self = zone.characters.find(viewer.id);
  d = {.id = viewer.id,
       .clientsRevision = zone.clients.revision(),
       .charactersRevision = zone.characters.revision(),
       .clientsSize = zone.clients.size(),
       .charactersSize = zone.characters.size(),
       .held = held == zone.clients.end() ? nullptr : &held->second,
       .self = self == zone.characters.end() ? nullptr : &self->second};
  return d;
}

bool holdsFor(const worldClient& client) {
  return client.viewIndex && client.viewIndex->fanout.pending(client.viewerSlot);
}

error releaseHeldRelays(worldClient& client) {
  if (!holdsFor(client)) return {};
  zoneFanout& f = client.viewIndex->fanout;
  const std::uint32_t slot = client.viewerSlot;
  fanoutReference ref{.batch = f.batch,
                      .from = f.from[slot],
                      .to = f.batch->size(),
                      .slot = slot,
                      .receiver = client.id,
                      .later = client.target,
                      .bytes = f.counted(slot)};
  f.clear(slot);
  if (!client.conn) return closedConnection();
  return client.output->enqueueReference(*client.conn, std::move(ref));
}

namespace {

// Queues the references of the clients with messages in the batch (all, or
// only those due before the tick); once none is left the next message starts
// a new batch.
void referenceOpen(server& zone, bool all, std::string_view step) {
  zoneFanout& f = zone.viewers.fanout;
  for (std::size_t w = 0; w < f.open.size(); ++w) {
    std::uint64_t bits = all ? f.open[w] : f.open[w] & f.urgent[w];
    while (bits) {
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      bits &= bits - 1;
      worldClient* client = zone.viewers.member(slot);
      if (!client) {
        f.clear(slot);
        continue;
      }
      if (error err = releaseHeldRelays(*client)) {
        // Under the step that sent its first message, for a client still ready.
        if (client->ready) logf("{}: {}", slot < f.step.size() && !f.step[slot].empty() ? f.step[slot] : step, err);
        client->ready = false;
        disconnect(*client);
      }
    }
  }
  if (f.batch && !f.anyOpen()) {
    f.batch.reset();
    std::fill(f.from.begin(), f.from.end(), 0);
  }
}

}  // namespace

void releaseHeldRelays(server& zone) { referenceOpen(zone, true, "World broadcast"); }

void releaseDue(server& zone, worldClient& client) {
  const zoneFanout& f = zone.viewers.fanout;
  const std::uint32_t slot = client.viewerSlot;
  if (client.viewIndex != &zone.viewers || slot / 64 >= f.urgent.size()) return;
  if (((f.urgent[slot / 64] >> (slot % 64)) & 1u) == 0) return;
  const std::string_view step = slot < f.step.size() && !f.step[slot].empty() ? f.step[slot] : "World broadcast";
  if (error err = releaseHeldRelays(client)) {
    if (client.ready) logf("{}: {}", step, err);
    client.ready = false;
    disconnect(client);
  }
}

void flushFanout(server& zone, std::string_view step) {
  if (zone.viewers.fanout.scopes == 0) referenceOpen(zone, false, step);
}

fanoutScope::fanoutScope(server& zone) : zone_(zone) { ++zone_.viewers.fanout.scopes; }

fanoutScope::~fanoutScope() {
  if (--zone_.viewers.fanout.scopes == 0) referenceOpen(zone_, false, "World broadcast");
}

bool fanoutRoom(server& zone, std::size_t messages) {
  if (messages > fanoutBatch::capacity) return false;
  zoneFanout& f = zone.viewers.fanout;
  if (f.batch && !f.batch->fits(messages)) referenceOpen(zone, true, "World broadcast");
  if (!f.batch) f.batch = std::make_shared<fanoutBatch>();
  return true;
}

void appendFanout(server& zone, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> later,
                  std::span<const std::uint64_t> words, std::uint32_t single, bool held, std::string_view step) {
  zoneFanout& f = zone.viewers.fanout;
  // A full batch is handed out whole: its clients' references go now.
  if (f.batch && f.batch->full()) referenceOpen(zone, true, "World broadcast");
  if (!f.batch) f.batch = std::make_shared<fanoutBatch>();
  const std::size_t needed = words.empty() ? single / 64 + 1 : words.size();
  if (f.open.size() < needed) {
    f.open.resize(needed);
    f.urgent.resize(needed);
    f.from.resize(needed * 64, f.batch->size());
    f.step.resize(needed * 64);
  }
  fanoutBatch::message m;
  m.plain = f.batch->keep(plain);
  m.later = f.batch->keep(later);
  m.single = single;
  if (words.empty()) {
    const std::uint64_t bit = std::uint64_t{1} << (single % 64);
    if ((f.open[single / 64] & bit) == 0) f.step[single] = step;
    f.open[single / 64] |= bit;
    if (!held) f.urgent[single / 64] |= bit;
  } else {
    // The receivers of a run of messages share one copy of their bits.
    const fanoutBatch& b = *f.batch;
    const bool same = b.size() > 0 && b.at(b.size() - 1).words.size() == words.size() &&
                      std::equal(words.begin(), words.end(), b.at(b.size() - 1).words.begin());
    m.words = same ? b.at(b.size() - 1).words : f.batch->keep(words);
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::uint64_t fresh = words[w] & ~f.open[w]; fresh; fresh &= fresh - 1)
        f.step[w * 64 + static_cast<std::size_t>(std::countr_zero(fresh))] = step;
      f.open[w] |= words[w];
      if (!held) f.urgent[w] |= words[w];
    }
  }
  f.batch->append(m);
}

bool knows(const worldClient& client, const character& c) {
  if (c.npc) return client.npcs.contains(c.id);
  return c.id == client.id || client.players.contains(c.id);
}

bool viewersComplete(const server& zone) { return zone.viewers.attached() == zone.clients.size(); }

error send(worldClient& client, std::span<const std::uint8_t> packet, wallTime now) {
  if (!client.target || !gameMessage(packet)) return sendEncoded(client, packet);
  auto translated = targetPacket(packet, now);
  if (!translated) return translated.error();
  return sendEncoded(client, *translated);
}

namespace {

// `packets` has no empty one.
error sendViews(worldClient& client, std::vector<std::span<const std::uint8_t>> packets, wallTime now) {
  std::vector<std::vector<std::uint8_t>> translated;
  if (client.target) translated.reserve(packets.size());
  error failed;
  std::size_t kept = 0;
  for (; kept < packets.size(); ++kept) {
    std::span<const std::uint8_t>& p = packets[kept];
    if (!client.target || !gameMessage(p)) continue;
    auto t = targetPacket(p, now);
    if (!t) {
      failed = t.error();
      break;
    }
    translated.push_back(std::move(*t));
    p = translated.back();
  }
  packets.resize(kept);
  if (!packets.empty()) {
    if (!client.conn) return closedConnection();
    if (error err = releaseHeldRelays(client)) return err;
    if (error err = client.output->enqueueStampedAll(*client.conn, packets, client.id)) return err;
  }
  return failed;
}

}  // namespace

error sendAll(worldClient& client, const std::vector<std::vector<std::uint8_t>>& packets, wallTime now) {
  std::vector<std::span<const std::uint8_t>> views;
  views.reserve(packets.size());
  for (const auto& p : packets) {
    if (!p.empty()) views.emplace_back(p);
  }
  return sendViews(client, std::move(views), now);
}

error sendAll(worldClient& client, const packedMessages& packets, wallTime now) {
  return sendViews(client, packets.views(), now);
}

error sendAllNow(worldClient& client, const std::vector<std::vector<std::uint8_t>>& packets, wallTime now) {
  const immediateWakes first;
  return sendAll(client, packets, now);
}

error sendAllNow(worldClient& client, packedMessages&& packets, wallTime now) {
  const immediateWakes first;
  if (client.target || packets.empty()) return sendAll(client, packets, now);
  if (!client.conn) return closedConnection();
  if (error err = releaseHeldRelays(client)) return err;
  const std::span<const std::size_t> starts = packets.starts();
  return client.output->enqueueStampedRun(*client.conn, packets.takeBytes(), starts, client.id);
}

error sendEncoded(worldClient& client, std::span<const std::uint8_t> packet) {
  if (!client.conn) return closedConnection();
  if (error err = releaseHeldRelays(client)) return err;
  return client.output->enqueueStamped(*client.conn, packet, client.id);
}

error sendFromConnection(worldClient& client, std::span<const std::uint8_t> packet, wallTime now) {
  if (!client.conn) return closedConnection();
  if (!client.target || !gameMessage(packet)) return client.output->enqueueStamped(*client.conn, packet, client.id);
  auto translated = targetPacket(packet, now);
  if (!translated) return translated.error();
  return client.output->enqueueStamped(*client.conn, *translated, client.id);
}

void disconnect(worldClient& client) {
  // What the batch holds for it is dropped with the rest of its queue.
  if (client.viewIndex) client.viewIndex->fanout.clear(client.viewerSlot);
  if (client.conn) client.output->disconnect(*client.conn);
}

void broadcast(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet) {
  const wallTime now = zone.clock->wallNow();
  const packetTranslation translate = [now](std::span<const std::uint8_t> p) { return targetPacket(p, now); };
  broadcast(zone, playfield, excluded, packet, translate);
}

namespace {

// Keeps a relay for the client in the zone's batch until the tick (or its
// next other message) queues its reference.
error holdRelay(server& zone, worldClient& client, std::span<const std::uint8_t> packet) {
  if (packet.size() < receiverOffset + 4) return errorf("packet of {} bytes has no receiver field", packet.size());
  fanoutRoom(zone, 1);
  zone.viewers.fanout.count(client.viewerSlot, packet.size());
  appendFanout(zone, packet, {}, {}, client.viewerSlot, true);
  return {};
}

// A broadcast about a character to a zone whose index holds every client:
// each packet is appended once to the zone's batch with the slots of its
// receivers (the character itself and those who show it, ready, standing on
// the playfield, not `excluded`), which are found by their bits rather than
// walked in id order with look-ups. False when this does not apply (the
// character's own client is not in the index as itself).
bool fanOut(server& zone, std::uint32_t playfield, std::uint32_t excluded,
            std::span<const std::span<const std::uint8_t>> packets, const packetTranslation& translate, bool hold,
            std::uint32_t instance, bool forgetsBonuses) {
  viewerIndex& index = zone.viewers;
  worldClient* self = nullptr;
  if (const auto it = zone.clients.find(instance); it != zone.clients.end() && it->second) {
    self = it->second.get();
    if (self->id != instance || self->viewIndex != &index) return false;
  }
  for (const auto& p : packets) {
    if (p.size() < receiverOffset + 4) return false;
  }
  // Made before the receivers' bytes are counted: those stay with the batch
  // the packets go into.
  if (!fanoutRoom(zone, packets.size())) return false;
  zoneFanout& f = index.fanout;
  const std::vector<std::uint64_t>* shown = index.playerViewerWords(instance);
  const std::vector<std::uint64_t>* npcShown = index.npcViewerWords(instance);
  std::size_t size = std::max(shown ? shown->size() : 0, npcShown ? npcShown->size() : 0);
  if (self) size = std::max<std::size_t>(size, self->viewerSlot / 64 + 1);
  std::vector<std::uint64_t> words(size);
  for (const auto* from : {shown, npcShown}) {
    if (!from) continue;
    for (std::size_t w = 0; w < from->size(); ++w) words[w] |= (*from)[w];
  }
  if (self) words[self->viewerSlot / 64] |= std::uint64_t{1} << (self->viewerSlot % 64);

  const auto fail = [&](worldClient& client, const error& err) {
    logf("World broadcast: {}", err);
    client.ready = false;
    disconnect(client);
  };
  std::size_t plainBytes = 0, laterBytes = 0;
  for (const auto& p : packets) plainBytes += p.size();
  f.cover(words.size() * 64);
  // Translated once, on the first later-layout receiver, for all of them; a
  // packet that cannot be translated loses them all (as their queues would
  // be discarded).
  std::vector<std::vector<std::uint8_t>> translated;
  std::optional<error> untranslatable;  // set once translated
  bool any = false;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t bits = words[w];
    while (bits) {
      const std::uint64_t bit = bits & -bits;
      bits &= bits - 1;
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bit)));
      worldClient* v = index.member(slot);
      bool keep = v && v->id != excluded && v->ready;
      if (keep) {
        const viewerDelivery& d = deliveryOf(zone, *v);
        keep = d.held && d.held->get() == v && d.self && *d.self && (*d.self)->playfield == playfield;
      }
      if (keep && !v->conn) {
        fail(*v, closedConnection());
        keep = false;
      }
      if (keep && forgetsBonuses && !v->absorbedBonuses.empty()) v->absorbedBonuses.erase(instance);
      if (keep && v->target) {
        if (!untranslatable) {
          untranslatable.emplace();
          translated.reserve(packets.size());
          for (const auto& p : packets) {
            auto t = translate(p);
            if (!t) {
              untranslatable = t.error();
              translated.clear();
              break;
            }
            laterBytes += t->size();
            translated.push_back(std::move(*t));
          }
        }
        if (*untranslatable) {
          fail(*v, *untranslatable);
          keep = false;
        }
      }
      if (!keep) {
        words[w] &= ~bit;
        continue;
      }
      // What its reference will copy, counted against its queue's limit.
      f.bytes[slot] += v->target ? laterBytes : plainBytes;
      any = true;
    }
  }
  if (!any) return true;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    appendFanout(zone, packets[i], translated.empty() ? std::span<const std::uint8_t>{} : translated[i], words, 0,
                 hold);
  }
  flushFanout(zone);
  return true;
}

// The walk of one broadcast: `packets` all carry the identity of the first
// (the multi-packet form never holds a removal). Each receiver gets all of
// them in one append; a removal alone goes the forgetting way. `hold`: a
// single packet is held for each receiver of the zone's index (relayMovement).
void broadcastPackets(server& zone, std::uint32_t playfield, std::uint32_t excluded,
                      std::span<const std::span<const std::uint8_t>> packets, const packetTranslation& translate,
                      bool hold = false) {
  const std::span<const std::uint8_t> packet = packets.front();
  const std::uint32_t messageType = getU32(packet, messageTypeOffset);
  const std::uint32_t identityType = getU32(packet, identityTypeOffset);
  const std::uint32_t instance = getU32(packet, identityInstanceOffset);
  const bool aboutCharacter = identityType == characterIdentity;
  const bool forgetsBonuses = aboutCharacter && std::ranges::any_of(packets, [](std::span<const std::uint8_t> p) {
                                const std::uint32_t type = getU32(p, messageTypeOffset);
                                return type == characterMessage || type == removalMessage;
                              });
  const bool removing = messageType == removalMessage && packets.size() == 1;  // goes alone
  if (aboutCharacter && !removing && viewersComplete(zone) &&
      fanOut(zone, playfield, excluded, packets, translate, hold, instance, forgetsBonuses)) {
    return;
  }
  const wallTime now = zone.clock->wallNow();
  // Made on the first later-layout receiver and shared by the others.
  std::vector<std::optional<result<std::vector<std::uint8_t>>>> translated(packets.size());
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(packets.size());

  // A removal forgets the player at each receiver; who fights and follows it
  // is found once for all of them.
  std::optional<playerWatchers> watchers;
  std::optional<std::vector<std::uint8_t>> removal;
  std::optional<result<std::vector<std::uint8_t>>> translatedRemoval;

  // `shows`: whether the receiver shows the character among its players,
  // when the viewer index already told.
  mapCursor characters(zone.characters);
  const auto deliver = [&](std::uint32_t key, const std::shared_ptr<worldClient>& client, std::optional<bool> shows) {
    if (key == excluded || !client || !client->ready) return;
    const auto ch = characters.find(key);
    if (ch == zone.characters.end() || !ch->second || ch->second->playfield != playfield) return;
    // Nobody hears of a character they do not see.
    if (aboutCharacter && !shows && !sees(*client, instance)) return;
    const bool showsPlayer = shows ? *shows : client->players.contains(instance);

    if (messageType == removalMessage && aboutCharacter && showsPlayer) {
      if (!watchers) watchers = watchersOf(zone, instance);
      if (watchers->attackers.empty() && watchers->followers.empty() && watchers->pets.empty()) {
        // Nothing fights or follows it: every receiver gets the same removal
        // message, made (and translated) once.
        client->players.erase(instance);
        if (!client->absorbedBonuses.empty()) client->absorbedBonuses.erase(instance);
        if (!removal) removal = messagePacket(removalMessage, characterIdentity, instance);
        error err;
        if (client->target) {
          if (!translatedRemoval) translatedRemoval = targetPacket(*removal, now);
          err = *translatedRemoval ? sendEncoded(*client, **translatedRemoval) : translatedRemoval->error();
        } else {
          err = sendEncoded(*client, *removal);
        }
        if (err) {
          logf("World broadcast: {}", err);
          client->ready = false;
          disconnect(*client);
        }
        return;
      }
      for (const auto& p : forgetPlayer(zone, *client, instance, *watchers)) {
        if (error err = send(*client, p, now)) {
          logf("World broadcast: {}", err);
          client->ready = false;
          disconnect(*client);
          break;
        }
      }
      return;
    }
    if (forgetsBonuses) client->absorbedBonuses.erase(instance);
    error err;
    if (packets.size() == 1) {
      // Only a client of this zone's index is held for: its tick releases it.
      const bool held = hold && client->conn && client->viewIndex == &zone.viewers;
      const auto put = [&](std::span<const std::uint8_t> bytes) {
        return held ? holdRelay(zone, *client, bytes) : sendEncoded(*client, bytes);
      };
      if (client->target) {
        if (!translated[0]) translated[0] = translate(packet);
        err = *translated[0] ? put(**translated[0]) : translated[0]->error();
      } else {
        err = put(packet);
      }
    } else {
      // What a packet that cannot be translated ends, as one broadcast after
      // another would: the packets before it go out.
      spans.clear();
      for (std::size_t i = 0; i < packets.size(); ++i) {
        if (!client->target) {
          spans.push_back(packets[i]);
          continue;
        }
        if (!translated[i]) translated[i] = translate(packets[i]);
        if (!*translated[i]) {
          err = translated[i]->error();
          break;
        }
        spans.emplace_back(**translated[i]);
      }
      if (!client->conn) {
        err = closedConnection();
      } else if (error released = releaseHeldRelays(*client)) {
        err = released;
      } else if (error queued = client->output->enqueueStampedAll(*client->conn, spans, client->id)) {
        err = queued;
      }
    }
    if (err) {
      logf("World broadcast: {}", err);
      client->ready = false;
      disconnect(*client);
    }
  };

  if (!aboutCharacter || !viewersComplete(zone)) {
    for (auto& [key, client] : zone.clients) deliver(key, client, std::nullopt);
    return;
  }
  // Only the character itself and those who show it can hear of it. The
  // viewers are copied: forgetting the player changes them.
  if (const auto self = zone.clients.find(instance); self != zone.clients.end()) {
    deliver(self->first, self->second, std::nullopt);
  }
  const auto copy = [](viewerRange viewers) {
    std::vector<worldClient*> out;
    out.reserve(viewers.size());
    for (worldClient* v : viewers) out.push_back(v);
    return out;
  };
  // Walked in id order, so that the look-ups of receivers and their
  // characters step along the tables.
  const auto byID = [](const worldClient* a, const worldClient* b) { return a->id < b->id; };
  std::vector<worldClient*> npcs = copy(zone.viewers.npcViewers(instance));
  std::sort(npcs.begin(), npcs.end(), byID);
  // Those shown the character both ways are reached once, with the players.
  std::vector<worldClient*> players;
  if (!removing || !npcs.empty()) players = copy(zone.viewers.playerViewers(instance));
  if (removing) {
    // A removal needs the players following the removed one, found by a walk
    // of every client: the same walk picks out its viewers, in the table's
    // order, instead of a sort and a look-up of each.
    const viewerRange shown = zone.viewers.playerViewers(instance);
    if (!shown.empty()) {
      std::vector<const std::pair<const std::uint32_t, std::shared_ptr<worldClient>>*> receivers;
      receivers.reserve(shown.size());
      std::vector<std::shared_ptr<character>> followers;
      for (const auto& entry : zone.clients) {
        const worldClient* client = entry.second.get();
        if (!client) continue;
        const auto follower = characters.find(client->id);
        if (follower != zone.characters.end() && follower->second && follower->second->followTarget == instance) {
          followers.push_back(follower->second);
        }
        // Reached by its own id, as a look-up of the viewer would reach it.
        if (entry.first == client->id && client->id != instance && shown.contains(*client)) {
          receivers.push_back(&entry);
        }
      }
      if (!receivers.empty()) watchers = watchersOf(zone, instance, std::move(followers));
      characters = mapCursor(zone.characters);
      for (const auto* entry : receivers) deliver(entry->first, entry->second, true);
    }
  } else {
    std::sort(players.begin(), players.end(), byID);
  }
  const auto walk = [&](const std::vector<worldClient*>& viewers, bool alsoPlayer) {
    characters = mapCursor(zone.characters);
    mapCursor clients(zone.clients);
    for (worldClient* v : viewers) {
      if (v->id == instance) continue;
      // Shown both ways, it was reached with the players.
      if (alsoPlayer && std::binary_search(players.begin(), players.end(), v)) continue;
      const auto entry = clients.find(v->id);
      if (entry != zone.clients.end() && entry->second.get() == v) deliver(entry->first, entry->second, !alsoPlayer);
    }
  };
  if (!removing) walk(players, false);
  if (npcs.empty()) return;
  std::sort(players.begin(), players.end());
  walk(npcs, true);
}

bool longEnough(std::span<const std::uint8_t> packet) {
  if (packet.size() >= identityInstanceOffset + 4) return true;
  logf("World broadcast: message of {} bytes is too short", packet.size());
  return false;
}

}  // namespace

void broadcast(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet,
               const packetTranslation& translate) {
  if (!longEnough(packet)) return;
  const std::span<const std::uint8_t> one[] = {packet};
  broadcastPackets(zone, playfield, excluded, one, translate);
}

void relayMovement(server& zone, std::uint32_t playfield, std::uint32_t excluded,
                   std::span<const std::uint8_t> packet) {
  if (!longEnough(packet)) return;
  const wallTime now = zone.clock->wallNow();
  const packetTranslation translate = [now](std::span<const std::uint8_t> p) { return targetPacket(p, now); };
  const std::span<const std::uint8_t> one[] = {packet};
  broadcastPackets(zone, playfield, excluded, one, translate, zone.holdRelays);
}

namespace {

void broadcastViews(server& zone, std::uint32_t playfield, std::uint32_t excluded,
                    std::span<const std::span<const std::uint8_t>> packets) {
  const wallTime now = zone.clock->wallNow();
  const packetTranslation translate = [now](std::span<const std::uint8_t> p) { return targetPacket(p, now); };
  std::vector<std::span<const std::uint8_t>> together;
  const auto flush = [&] {
    if (!together.empty()) broadcastPackets(zone, playfield, excluded, together, translate);
    together.clear();
  };
  for (const auto& p : packets) {
    if (p.empty() || !longEnough(p)) continue;
    // Packets about one character share their receivers; a removal forgets
    // the player at each of them and goes alone.
    const bool alone = getU32(p, messageTypeOffset) == removalMessage;
    const bool sameIdentity = !together.empty() &&
                              getU32(p, identityTypeOffset) == getU32(together.front(), identityTypeOffset) &&
                              getU32(p, identityInstanceOffset) == getU32(together.front(), identityInstanceOffset);
    if (alone || !sameIdentity) flush();
    together.emplace_back(p);
    if (alone) flush();
  }
  flush();
}

}  // namespace

void broadcastAll(server& zone, std::uint32_t playfield, std::uint32_t excluded,
                  std::span<const std::vector<std::uint8_t>> packets) {
  const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  broadcastViews(zone, playfield, excluded, views);
}

void broadcastAll(server& zone, std::uint32_t playfield, std::uint32_t excluded, const packedMessages& packets) {
  broadcastViews(zone, playfield, excluded, packets.views());
}

playerWatchers watchersOf(const server& zone, std::uint32_t player) {
  std::vector<std::shared_ptr<character>> followers;
  mapCursor characters(zone.characters);
  for (const auto& [id, other] : zone.clients) {
    if (!other) continue;
    auto follower = characters.find(other->id);
    if (follower == zone.characters.end() || !follower->second) continue;
    if (follower->second->followTarget == player) followers.push_back(follower->second);
  }
  return watchersOf(zone, player, std::move(followers));
}

playerWatchers watchersOf(const server& zone, std::uint32_t player, std::vector<std::shared_ptr<character>> followers) {
  playerWatchers w;
  for (const auto& [id, attacker] : zone.fighting) {
    if (attacker && attacker->fighting == player) w.attackers.push_back(attacker);
  }
  w.followers = std::move(followers);
  // A pet follows only its owner: the owner's pets, in id order as a
  // client's NPCs are walked. A player no longer in the zone may have left
  // pets behind: then the zone's pets are looked at.
  const auto followsPlayer = [player](const std::shared_ptr<character>& pet) {
    return pet && pet->pet && pet->followTarget == player;
  };
  if (const auto owner = zone.characters.find(player); owner != zone.characters.end() && owner->second) {
    for (std::uint32_t id : owner->second->pets) {
      const auto pet = zone.characters.find(id);
      if (pet != zone.characters.end() && followsPlayer(pet->second)) w.pets.push_back(pet->second);
    }
  } else {
    for (const auto& pet : zone.petExpiry) {
      if (followsPlayer(pet)) w.pets.push_back(pet);
    }
    std::sort(w.pets.begin(), w.pets.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    w.pets.erase(std::unique(w.pets.begin(), w.pets.end(), [](const auto& a, const auto& b) { return a->id == b->id; }),
                 w.pets.end());
  }
  return w;
}

std::vector<std::vector<std::uint8_t>> forgetPlayer(server& zone, worldClient& client, std::uint32_t player) {
  return forgetPlayer(zone, client, player, watchersOf(zone, player));
}

std::vector<std::vector<std::uint8_t>> forgetPlayer(server&, worldClient& client, std::uint32_t player,
                                                    const playerWatchers& watchers) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto add = [&](std::vector<std::uint8_t> message) {
    if (!message.empty()) out.push_back(std::move(message));
  };
  // The client would otherwise keep showing attacks on, and follows of, a
  // character it no longer has.
  static constexpr std::array<std::uint8_t, 4> attackEnded{0, 0, 0, 1};
  for (const auto& attacker : watchers.attackers) {
    if (knows(client, *attacker)) add(messagePacket(stopAttackMessage, characterIdentity, attacker->id, attackEnded));
  }
  for (const auto& f : watchers.followers) {
    if (knows(client, *f)) add(playerFollowPacket(f->id, 0));
  }
  for (const auto& pet : watchers.pets) {
    if (client.npcs.contains(pet->id)) add(petFollowPacket(*pet, 0));
  }
  client.players.erase(player);
  client.absorbedBonuses.erase(player);
  add(messagePacket(removalMessage, characterIdentity, player));
  return out;
}

}  // namespace qv
