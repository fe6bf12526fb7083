#pragma once
// Who sees a character, kept beside the clients' own sets: for each character
// id, the clients whose shown players (or shown NPCs) hold it. A broadcast
// about a character then walks its viewers instead of every client of the
// zone, and the interest refresh finds the viewers of what moved without a
// look-up per pair. Zone task only.
#include "world/fanout.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

struct worldClient;

// What the interest refresh last saw of one client of the zone; a change
// means its pairs are looked at again.
struct viewedState {
  const void* client = nullptr;
  const void* self = nullptr;
  bool ready = false;
  bool loading = false;
  std::uint32_t playfield = 0;
  std::uint32_t x = 0, z = 0;  // the horizontal position's bits
  bool operator==(const viewedState&) const = default;
};

// A change to a client's shown players made outside the interest refresh.
struct viewChange {
  std::uint32_t key = 0;  // the client's character, to find it again
  const worldClient* client = nullptr;
  std::uint32_t shown = 0;
  bool whole = false;  // everything the client shows is to be looked at
};

// The clients that show one character, walked in the order of their slots
// in the index. Valid until the index next changes.
class viewerRange {
 public:
  class iterator {
   public:
    using value_type = worldClient*;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::vector<std::uint64_t>* words, worldClient* const* members, std::size_t word)
        : words_(words), members_(members), word_(word) {
      bits_ = words_ && word_ < words_->size() ? (*words_)[word_] : 0;
      settle();
    }
    worldClient* operator*() const { return members_[word_ * 64 + static_cast<std::size_t>(std::countr_zero(bits_))]; }
    iterator& operator++() {
      bits_ &= bits_ - 1;
      settle();
      return *this;
    }
    bool operator==(const iterator& o) const { return word_ == o.word_ && bits_ == o.bits_; }

   private:
    // Moves to the next word with a bit set, or to the end.
    void settle() {
      while (bits_ == 0 && words_ && word_ < words_->size()) {
        if (++word_ < words_->size()) bits_ = (*words_)[word_];
      }
    }
    const std::vector<std::uint64_t>* words_ = nullptr;
    worldClient* const* members_ = nullptr;
    std::size_t word_ = 0;
    std::uint64_t bits_ = 0;
  };

  viewerRange() = default;
  viewerRange(const std::vector<std::uint64_t>* words, worldClient* const* members, std::size_t count)
      : words_(words), members_(members), count_(count) {}
  iterator begin() const { return {words_, members_, 0}; }
  iterator end() const { return {words_, members_, words_ ? words_->size() : 0}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether the client is among them: its slot's bit, no walk.
  bool contains(const worldClient& client) const;

 private:
  const std::vector<std::uint64_t>* words_ = nullptr;
  worldClient* const* members_ = nullptr;
  std::size_t count_ = 0;
};

// The zone's index. A client is in it once attached (the join attaches, the
// leave detaches); from then on its sets keep their entries up to date. Each
// attached client holds a slot; a character's viewers are a bit per slot, so
// that entering or dropping one pair costs the same in a crowd of 1,000 as
// alone (a leave drops its client from 1,000 lists, and 1,000 clients drop
// the leaver).
struct viewerIndex {
  viewerIndex() = default;
  viewerIndex(const viewerIndex&) = delete;
  viewerIndex& operator=(const viewerIndex&) = delete;
  ~viewerIndex();  // detaches whoever is still attached

  // The clients that show player `id` (or NPC `id`).
  viewerRange playerViewers(std::uint32_t id) const { return of(0, id); }
  viewerRange npcViewers(std::uint32_t id) const { return of(1, id); }
  std::size_t attached() const { return attached_; }
  // The client in `slot`, or null.
  worldClient* member(std::uint32_t slot) const { return slot < members_.size() ? members_[slot] : nullptr; }
  // How many slots there are (some may be empty).
  std::size_t slots() const { return members_.size(); }
  // The bits by slot of the clients that show NPC `id` (player `id`), or
  // null when none does; valid until the index next changes.
  const std::vector<std::uint64_t>* npcViewerWords(std::uint32_t id) const { return wordsOf(1, id); }
  const std::vector<std::uint64_t>* playerViewerWords(std::uint32_t id) const { return wordsOf(0, id); }
  // The changes since the last take, for the interest refresh. A change may
  // name a client that has left since: the refresh checks it is still there.
  std::vector<viewChange> takeChanges() { return std::exchange(changes_, {}); }

  // The interest refresh's own memory of the zone's clients, by ascending key.
  std::vector<std::pair<std::uint32_t, viewedState>> refreshed;
  // While set, changes are the interest refresh's own and are not recorded.
  bool refreshing = false;
  // The zone's fan-out batch, addressed by these slots (world/output.hpp).
  zoneFanout fanout;

  // --- The sets' side. ---
  void add(int kind, std::uint32_t id, worldClient* viewer);
  void remove(int kind, std::uint32_t id, worldClient* viewer);
  void changed(const worldClient& viewer, std::uint32_t shown, bool whole);

 private:
  friend void attachViewer(viewerIndex& index, worldClient& client);
  friend void detachViewer(worldClient& client);
  struct slotBits {
    std::vector<std::uint64_t> words;
    std::size_t count = 0;
  };
  viewerRange of(int kind, std::uint32_t id) const;
  const std::vector<std::uint64_t>* wordsOf(int kind, std::uint32_t id) const {
    const auto it = viewers_[kind].find(id);
    return it == viewers_[kind].end() ? nullptr : &it->second.words;
  }
  std::unordered_map<std::uint32_t, slotBits> viewers_[2];
  std::vector<worldClient*> members_;  // by slot; empty slots are null
  std::vector<std::uint32_t> freeSlots_;
  std::size_t attached_ = 0;
  std::vector<viewChange> changes_;
};

// A client's set of shown players or NPCs, in id order, feeding the zone's
// index while its client is attached. Kept as a sorted array: a crowd's
// thousand shown players are one block to search and walk, and dropping one
// moves a few kilobytes at most instead of freeing a tree node after a walk
// of cache misses. Changing the set invalidates its iterators.
class viewSet {
 public:
  using const_iterator = std::vector<std::uint32_t>::const_iterator;
  using iterator = const_iterator;
  using value_type = std::uint32_t;

  // `kind` 0 for players, 1 for NPCs.
  viewSet(worldClient* owner, int kind) : owner_(owner), kind_(kind) {}
  viewSet(const viewSet&) = delete;
  viewSet& operator=(const viewSet&) = delete;
  viewSet& operator=(std::initializer_list<std::uint32_t> ids);

  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  bool contains(std::uint32_t id) const {
    const auto it = locate(id);
    return it != ids_.end() && *it == id;
  }
  std::size_t count(std::uint32_t id) const { return contains(id) ? 1 : 0; }
  const_iterator find(std::uint32_t id) const {
    const auto it = locate(id);
    return it != ids_.end() && *it == id ? it : ids_.end();
  }
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  // Counts the changes made to the set: equal counts, the same ids.
  std::uint64_t revision() const { return revision_; }
  bool operator==(const std::set<std::uint32_t>& other) const { return std::ranges::equal(ids_, other); }

  std::pair<const_iterator, bool> insert(std::uint32_t id);
  std::size_t erase(std::uint32_t id);
  void clear();

 private:
  viewerIndex* index() const;
  // The first id not below `id`. A crowd's ids are spread about evenly: a
  // guess by interpolation between the set's ends (kept beside the array)
  // lands at or near the id, and a search outward from it (doubling its
  // steps) finds it in a few probes close together, where a binary search of
  // a thousand ids makes ten across the array, each a likely cache miss.
  // Uneven ids cost at most about twice the binary search's probes.
  const_iterator locate(std::uint32_t id) const { return ids_.empty() ? ids_.end() : search(ids_, id, first_, last_); }
  static const_iterator search(const std::vector<std::uint32_t>& ids, std::uint32_t id, std::uint32_t first,
                               std::uint32_t last);
  worldClient* owner_;
  int kind_;
  std::vector<std::uint32_t> ids_;
  std::uint32_t first_ = 0, last_ = 0;  // ids_.front() and ids_.back() while not empty
  std::uint64_t revision_ = 0;
};

inline viewSet::const_iterator viewSet::search(const std::vector<std::uint32_t>& ids, std::uint32_t id,
                                               std::uint32_t first, std::uint32_t last) {
  const std::size_t n = ids.size();
  // A small set is a few cache lines: the plain search is as quick.
  if (n < 64) return std::lower_bound(ids.begin(), ids.end(), id);
  if (id <= first) return ids.begin();
  if (id > last) return ids.end();
  // From here first < id <= last: ids[lo] < id <= ids[hi], lo < hi.
  const std::size_t guess = static_cast<std::size_t>(std::uint64_t{id - first} * (n - 1) / (last - first));
  std::size_t lo = 0;
  std::size_t hi = n - 1;
  std::size_t step = 1;
  if (ids[guess] < id) {
    lo = guess;
    hi = std::min(lo + step, n - 1);
    while (ids[hi] < id) {
      lo = hi;
      step *= 2;
      hi = std::min(lo + step, n - 1);
    }
  } else {
    hi = guess;
    lo = hi - 1;
    while (ids[lo] >= id) {
      hi = lo;
      step *= 2;
      lo = hi > step ? hi - step : 0;
    }
  }
  const auto begin = ids.begin();
  return std::lower_bound(begin + static_cast<std::ptrdiff_t>(lo + 1), begin + static_cast<std::ptrdiff_t>(hi), id);
}

// Attaches the client to the index (leaving another index first), entering
// everything its sets hold; detaching removes it. A client leaving its index
// (its zone) first queues its reference to the messages of the zone's batch
// not yet referenced for it.
void attachViewer(viewerIndex& index, worldClient& client);
void detachViewer(worldClient& client);

}  // namespace qv
