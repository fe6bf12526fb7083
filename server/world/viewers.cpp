#include "world/viewers.hpp"

#include "world/output.hpp"
#include "world/state.hpp"

#include <algorithm>
#include <functional>

namespace qv {

viewerIndex::~viewerIndex() {
  for (worldClient* c : members_) {
    if (!c) continue;
    if (fanout.pending(c->viewerSlot)) (void)releaseHeldRelays(*c);
    c->viewIndex = nullptr;
  }
}

bool viewerRange::contains(const worldClient& client) const {
  if (!words_ || !members_) return false;
  const std::size_t slot = client.viewerSlot;
  if (slot / 64 >= words_->size() || !((*words_)[slot / 64] >> (slot % 64) & 1)) return false;
  // The slot may since hold another client: the bit is the slot's.
  return members_[slot] == &client;
}

viewerRange viewerIndex::of(int kind, std::uint32_t id) const {
  const auto it = viewers_[kind].find(id);
  if (it == viewers_[kind].end()) return {};
  return {&it->second.words, members_.data(), it->second.count};
}

void viewerIndex::add(int kind, std::uint32_t id, worldClient* viewer) {
  slotBits& bits = viewers_[kind][id];
  const std::size_t word = viewer->viewerSlot / 64;
  const std::uint64_t bit = std::uint64_t{1} << (viewer->viewerSlot % 64);
  if (bits.words.size() <= word) bits.words.resize(word + 1);
  if (bits.words[word] & bit) return;
  bits.words[word] |= bit;
  ++bits.count;
}

void viewerIndex::remove(int kind, std::uint32_t id, worldClient* viewer) {
  const auto it = viewers_[kind].find(id);
  if (it == viewers_[kind].end()) return;
  slotBits& bits = it->second;
  const std::size_t word = viewer->viewerSlot / 64;
  const std::uint64_t bit = std::uint64_t{1} << (viewer->viewerSlot % 64);
  if (word >= bits.words.size() || !(bits.words[word] & bit)) return;
  bits.words[word] &= ~bit;
  if (--bits.count == 0) viewers_[kind].erase(it);
}

void viewerIndex::changed(const worldClient& viewer, std::uint32_t shown, bool whole) {
  if (refreshing) return;
  // Everything the client shows is looked at already (a join fills a fresh
  // client's set right after attaching it: a thousand entries otherwise).
  if (!changes_.empty() && changes_.back().whole && changes_.back().client == &viewer &&
      changes_.back().key == viewer.id) {
    return;
  }
  if (changes_.capacity() == 0) changes_.reserve(256);
  changes_.push_back({viewer.id, &viewer, shown, whole});
}

viewerIndex* viewSet::index() const { return owner_ ? owner_->viewIndex : nullptr; }

std::pair<viewSet::const_iterator, bool> viewSet::insert(std::uint32_t id) {
  auto at = locate(id);
  if (at != ids_.end() && *at == id) return {at, false};
  at = ids_.insert(at, id);
  ++revision_;
  if (ids_.size() == 1) {
    first_ = last_ = id;
  } else {
    first_ = std::min(first_, id);
    last_ = std::max(last_, id);
  }
  if (viewerIndex* idx = index()) {
    idx->add(kind_, id, owner_);
    if (kind_ == 0) idx->changed(*owner_, id, false);
  }
  return {at, true};
}

std::size_t viewSet::erase(std::uint32_t id) {
  const auto at = locate(id);
  if (at == ids_.end() || *at != id) return 0;
  ids_.erase(at);
  ++revision_;
  if (!ids_.empty()) {
    if (id == first_) first_ = ids_.front();
    if (id == last_) last_ = ids_.back();
  }
  if (viewerIndex* idx = index()) {
    idx->remove(kind_, id, owner_);
    if (kind_ == 0) idx->changed(*owner_, id, false);
  }
  return 1;
}

void viewSet::clear() {
  if (viewerIndex* idx = index(); idx && !ids_.empty()) {
    for (std::uint32_t id : ids_) idx->remove(kind_, id, owner_);
    if (kind_ == 0) idx->changed(*owner_, 0, true);
  }
  if (!ids_.empty()) ++revision_;
  ids_.clear();
}

viewSet& viewSet::operator=(std::initializer_list<std::uint32_t> ids) {
  clear();
  for (std::uint32_t id : ids) insert(id);
  return *this;
}

void attachViewer(viewerIndex& index, worldClient& client) {
  if (client.viewIndex == &index) return;
  detachViewer(client);
  client.viewIndex = &index;
  // The lowest slots are reused first, keeping each character's bits short.
  if (index.freeSlots_.empty()) {
    client.viewerSlot = static_cast<std::uint32_t>(index.members_.size());
    index.members_.push_back(&client);
  } else {
    std::pop_heap(index.freeSlots_.begin(), index.freeSlots_.end(), std::greater<>{});
    client.viewerSlot = index.freeSlots_.back();
    index.freeSlots_.pop_back();
    index.members_[client.viewerSlot] = &client;
  }
  // The batch's messages so far were for the slot's earlier holders.
  index.fanout.clear(client.viewerSlot);
  ++index.attached_;
  for (std::uint32_t id : client.players) index.add(0, id, &client);
  for (std::uint32_t id : client.npcs) index.add(1, id, &client);
  index.changed(client, 0, true);
}

void detachViewer(worldClient& client) {
  viewerIndex* index = client.viewIndex;
  if (!index) return;
  // Before the client can go anywhere else: what its next zone sends comes
  // after them.
  if (index->fanout.pending(client.viewerSlot)) (void)releaseHeldRelays(client);
  index->fanout.clear(client.viewerSlot);
  for (std::uint32_t id : client.players) index->remove(0, id, &client);
  for (std::uint32_t id : client.npcs) index->remove(1, id, &client);
  index->members_[client.viewerSlot] = nullptr;
  index->freeSlots_.push_back(client.viewerSlot);
  std::push_heap(index->freeSlots_.begin(), index->freeSlots_.end(), std::greater<>{});
  --index->attached_;
  // A change recorded for it may stay: the refresh finds its client by key and
  // checks the address, and a second look at a pair changes nothing.
  client.viewIndex = nullptr;
}

worldClient::~worldClient() { detachViewer(*this); }

}  // namespace qv
