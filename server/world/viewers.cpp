#include "world/viewers.hpp"

#include "world/state.hpp"

#include <algorithm>

namespace qv {

namespace {

const std::vector<worldClient*> nobody;

}  // namespace

viewerIndex::~viewerIndex() {
  for (worldClient* c : members_) c->viewIndex = nullptr;
}

const std::vector<worldClient*>& viewerIndex::of(int kind, std::uint32_t id) const {
  const auto it = viewers_[kind].find(id);
  return it == viewers_[kind].end() ? nobody : it->second;
}

void viewerIndex::add(int kind, std::uint32_t id, worldClient* viewer) {
  auto& list = viewers_[kind][id];
  const auto at = std::lower_bound(list.begin(), list.end(), viewer);
  if (at == list.end() || *at != viewer) list.insert(at, viewer);
}

void viewerIndex::remove(int kind, std::uint32_t id, worldClient* viewer) {
  const auto it = viewers_[kind].find(id);
  if (it == viewers_[kind].end()) return;
  auto& list = it->second;
  const auto at = std::lower_bound(list.begin(), list.end(), viewer);
  if (at != list.end() && *at == viewer) list.erase(at);
  if (list.empty()) viewers_[kind].erase(it);
}

void viewerIndex::changed(const worldClient& viewer, std::uint32_t shown, bool whole) {
  if (refreshing) return;
  changes_.push_back({viewer.id, &viewer, shown, whole});
}

viewerIndex* viewSet::index() const { return owner_ ? owner_->viewIndex : nullptr; }

std::pair<viewSet::const_iterator, bool> viewSet::insert(std::uint32_t id) {
  auto inserted = ids_.insert(id);
  if (inserted.second) {
    if (viewerIndex* idx = index()) {
      idx->add(kind_, id, owner_);
      if (kind_ == 0) idx->changed(*owner_, id, false);
    }
  }
  return inserted;
}

std::size_t viewSet::erase(std::uint32_t id) {
  const std::size_t n = ids_.erase(id);
  if (n != 0) {
    if (viewerIndex* idx = index()) {
      idx->remove(kind_, id, owner_);
      if (kind_ == 0) idx->changed(*owner_, id, false);
    }
  }
  return n;
}

void viewSet::clear() {
  if (viewerIndex* idx = index(); idx && !ids_.empty()) {
    for (std::uint32_t id : ids_) idx->remove(kind_, id, owner_);
    if (kind_ == 0) idx->changed(*owner_, 0, true);
  }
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
  index.members_.push_back(&client);
  for (std::uint32_t id : client.players) index.add(0, id, &client);
  for (std::uint32_t id : client.npcs) index.add(1, id, &client);
  index.changed(client, 0, true);
}

void detachViewer(worldClient& client) {
  viewerIndex* index = client.viewIndex;
  if (!index) return;
  for (std::uint32_t id : client.players) index->remove(0, id, &client);
  for (std::uint32_t id : client.npcs) index->remove(1, id, &client);
  std::erase(index->members_, &client);
  // A change recorded for it must not outlive it.
  std::erase_if(index->changes_, [&](const viewChange& c) { return c.client == &client; });
  client.viewIndex = nullptr;
}

worldClient::~worldClient() { detachViewer(*this); }

}  // namespace qv
