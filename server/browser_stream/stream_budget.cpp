/*
 * Counts the output bytes held by all streams and picks which must close when a charge would pass
 * the limit. `members_` finds a stream's count, and `bySize_` orders the same counts to give the
 * largest. Both change together under `mu_`, with `total_` equal to the sum over `bySize_`. No
 * stream method is called here, so a stream may call in with its own lock held.
 */
#include "browser_stream/stream_budget.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

streamOutputBudget::streamOutputBudget(std::size_t limit, std::size_t trimAfter)
    : limit_(limit), trimAfter_(trimAfter) {}

void streamOutputBudget::forgetLocked(std::map<const browserStream*, member>::iterator it) {
  // An evicted member was already taken out of `bySize_` and `total_` by charge; subtracting it
  // again would wrap the total.
  if (!it->second.evicted) {
    bySize_.erase({it->second.held, it->first});
    total_ -= it->second.held;
    freed_ += it->second.held;
  }
  members_.erase(it);
}

bool streamOutputBudget::charge(const browserStream* stream, const std::weak_ptr<browserStream>& self,
                                std::size_t bytes, std::vector<std::shared_ptr<browserStream>>& victims) {
  std::lock_guard g(mu_);
  auto [it, added] = members_.try_emplace(stream);
  member& m = it->second;
  if (added) {
    m.self = self;
    bySize_.insert({0, stream});
  }
  if (m.evicted) return false;
  bool selfChosen = false;
  // The largest go first; the charging stream counts with the bytes it asks
  // for, so a stream that grows past every other is the one that closes.
  while (total_ + bytes > limit_ && !bySize_.empty()) {
    auto largest = std::prev(bySize_.end());
    const browserStream* chosen = largest->second;
    // With limit 100, A holding 60 and B holding 30, B asking for 20 counts as 50, so A is chosen
    // and B fits. B asking for 40 counts as 70 and is chosen itself, and A stays. On a tie the
    // other stream goes.
    if (chosen != stream && largest->first < m.held + bytes) chosen = stream;
    auto victim = members_.find(chosen);
    bySize_.erase({victim->second.held, chosen});
    total_ -= victim->second.held;
    freed_ += victim->second.held;
    // The member stays in `members_` until the stream leaves, so a charge arriving before its
    // close is refused.
    victim->second.evicted = true;
    ++evictions_;
    if (chosen == stream) {
      selfChosen = true;
      break;
    }
    if (auto v = victim->second.self.lock()) victims.push_back(std::move(v));
  }
  if (selfChosen) return false;
  // The held count is part of the set's key, so the old pair is erased before the count changes.
  bySize_.erase({m.held, stream});
  m.held += bytes;
  total_ += bytes;
  bySize_.insert({m.held, stream});
  return true;
}

void streamOutputBudget::release(const browserStream* stream, std::size_t bytes) {
  std::lock_guard g(mu_);
  const auto it = members_.find(stream);
  if (it == members_.end() || it->second.evicted) return;
  member& m = it->second;
  const std::size_t n = std::min(bytes, m.held);
  bySize_.erase({m.held, stream});
  m.held -= n;
  total_ -= n;
  bySize_.insert({m.held, stream});
}

void streamOutputBudget::leave(const browserStream* stream) {
  std::lock_guard g(mu_);
  if (const auto it = members_.find(stream); it != members_.end()) forgetLocked(it);
}

bool streamOutputBudget::trimDue() {
  std::lock_guard g(mu_);
  // Resetting the count lets one caller do the trim when several streams close together.
  if (freed_ < trimAfter_) return false;
  freed_ = 0;
  return true;
}

std::size_t streamOutputBudget::total() const {
  std::lock_guard g(mu_);
  return total_;
}

std::uint64_t streamOutputBudget::evictions() const {
  std::lock_guard g(mu_);
  return evictions_;
}

void giveBackFreedMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace qv
