/*
 * Keeps one id-ordered player list per zone behind a mutex and joins them into a single list only
 * when someone reads. Zones feed it either with a full list or with the ids that changed; both
 * paths compare against the stored entries before raising the two counters. A read compares the
 * version counter with the one its cached merge was built from, so repeated reads between changes
 * share one vector. The free functions at the end turn a zone's characters into entries, leaving
 * out NPCs.
 */
#include "world/player_board.hpp"

#include "world/state.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>

namespace qv {

namespace {

// Whether the two lists name the same players with the same connection.
bool sameMembers(const std::vector<listedPlayer>& a, const std::vector<listedPlayer>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const listedPlayer& x, const listedPlayer& y) {
    return x.id == y.id && x.connected == y.connected;
  });
}

listedPlayer listedOf(const server& zone, std::uint32_t id, const character& c) {
  return {c.id, c.name, c.title, c.playfield, c.position, c.rotation, zone.clients.contains(id)};
}

}  // namespace

void playerBoard::publish(const void* zone, std::vector<listedPlayer> players) {
  std::lock_guard lock(mu_);
  // A zone seen for the first time gets an empty list here, so publishing no players for it
  // compares equal below and raises neither counter.
  auto& slot = zones_[zone];
  if (slot == players) return;
  // Both comparisons need the old list, so they come before the move into the slot.
  if (!sameMembers(slot, players)) ++membership_;
  ++version_;
  slot = std::move(players);
}

void playerBoard::withdraw(const void* zone) {
  std::lock_guard lock(mu_);
  const auto it = zones_.find(zone);
  if (it == zones_.end()) return;
  // Taking down an empty list leaves the merged result as it was, so the counters stay and the
  // cached merge remains valid.
  if (!it->second.empty()) {
    ++membership_;
    ++version_;
  }
  zones_.erase(it);
}

// Removals run before the entries of `present`, so an id given in both ends up listed.
void playerBoard::change(const void* zone, std::vector<listedPlayer> present, const std::vector<std::uint32_t>& gone) {
  std::lock_guard lock(mu_);
  auto& slot = zones_[zone];
  // The binary search relies on the slot being in id order. It is repeated for each id because
  // every erase or insert invalidates earlier iterators.
  const auto place = [&slot](std::uint32_t id) {
    return std::lower_bound(slot.begin(), slot.end(), id,
                            [](const listedPlayer& p, std::uint32_t wanted) { return p.id < wanted; });
  };
  bool changed = false, members = false;
  // A few leave one by one; many (a batch of expired characters) in one
  // pass, rather than one move of the rest of the list each.
  constexpr std::size_t fewGone = 8;
  if (gone.size() <= fewGone) {
    for (const std::uint32_t id : gone) {
      const auto at = place(id);
      if (at == slot.end() || at->id != id) continue;
      slot.erase(at);
      changed = members = true;
    }
  } else {
    // `gone` may come in any order, while the binary search per entry needs a sorted list.
    std::vector<std::uint32_t> leaving(gone);
    std::sort(leaving.begin(), leaving.end());
    const std::size_t before = slot.size();
    std::erase_if(slot,
                  [&](const listedPlayer& p) { return std::binary_search(leaving.begin(), leaving.end(), p.id); });
    if (slot.size() != before) changed = members = true;
  }
  for (auto& p : present) {
    const auto at = place(p.id);
    if (at != slot.end() && at->id == p.id) {
      if (*at == p) continue;
      // Must be tested before the move overwrites the old entry; a mere change of position raises
      // only the version.
      if (at->connected != p.connected) members = true;
      *at = std::move(p);
    } else {
      slot.insert(at, std::move(p));
      members = true;
    }
    changed = true;
  }
  if (members) ++membership_;
  if (changed) ++version_;
}

playerListSnapshot playerBoard::read() const {
  std::lock_guard lock(mu_);
  // The cached version starts at 0 and the counter at 1, so the first read builds a list even when
  // no zone has published.
  if (mergedVersion_ != version_ || !merged_) {
    auto all = std::make_shared<std::vector<listedPlayer>>();
    for (const auto& [zone, players] : zones_) all->insert(all->end(), players.begin(), players.end());
    // Stability keeps entries with equal ids in the order of the zones' map, which decides the
    // listing that survives below.
    std::stable_sort(all->begin(), all->end(),
                     [](const listedPlayer& a, const listedPlayer& b) { return a.id < b.id; });
    // A player handed between zones may stand in both lists for a moment: the first listing counts.
    all->erase(std::unique(all->begin(), all->end(),
                           [](const listedPlayer& a, const listedPlayer& b) { return a.id == b.id; }),
               all->end());
    // Each rebuild makes a new vector, so snapshots handed out earlier keep their contents while
    // readers use them without the lock.
    merged_ = std::move(all);
    mergedVersion_ = version_;
  }
  return {version_, membership_, merged_};
}

void publishPlayerList(const zoneRuntime& rt, const server& zone) {
  if (!zone.world || !zone.world->playerList) return;
  std::vector<listedPlayer> players;
  for (const auto& [id, c] : zone.characters) {
    if (!c || c->npc) continue;
    players.push_back(listedOf(zone, id, *c));
  }
  zone.world->playerList->publish(&rt, std::move(players));
}

void publishPlayerChanges(const zoneRuntime& rt, const server& zone, std::vector<std::uint32_t> ids) {
  if (!zone.world || !zone.world->playerList) return;
  // Sorting and removing duplicates gives one lookup and one entry per player: ids 7, 3, 7 become
  // 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<listedPlayer> present;
  std::vector<std::uint32_t> gone;
  for (const std::uint32_t id : ids) {
    const auto found = zone.characters.find(id);
    // An NPC's id lands in `gone` too, which has no effect when the list holds no such entry.
    if (found == zone.characters.end() || !found->second || found->second->npc) {
      gone.push_back(id);
    } else {
      present.push_back(listedOf(zone, id, *found->second));
    }
  }
  zone.world->playerList->change(&rt, std::move(present), gone);
}

}  // namespace qv
