#pragma once
// The one budget of unacknowledged browser stream output for the whole
// process. Each stream may hold its own 8 MiB, but a crowd of browsers that
// never acknowledge would add those up to gigabytes: past the budget, the
// streams holding the most are closed first, so a browser that keeps up
// (and holds little) keeps its stream. Pure bookkeeping: the stream does the
// closing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace qv {

class browserStream;

class streamOutputBudget {
 public:
  // `limit`: most bytes all streams together hold. `trimAfter`: once streams
  // that closed or were chosen to close held this many, trimDue asks for the
  // freed memory to go back to the system.
  explicit streamOutputBudget(std::size_t limit, std::size_t trimAfter);
  streamOutputBudget(const streamOutputBudget&) = delete;
  streamOutputBudget& operator=(const streamOutputBudget&) = delete;

  // Counts `bytes` more held by `stream` (keyed by its address; `self`
  // names it for closing). When the total would pass the limit, the streams
  // holding the most are chosen to close, largest first, until the rest and
  // the new bytes fit; they leave the budget at once and are answered in
  // `victims`. Answers false (and counts nothing) when `stream` is itself
  // among them or was chosen before: it must close rather than grow.
  bool charge(const browserStream* stream, const std::weak_ptr<browserStream>& self, std::size_t bytes,
              std::vector<std::shared_ptr<browserStream>>& victims);
  // `bytes` of `stream` were acknowledged or dropped.
  void release(const browserStream* stream, std::size_t bytes);
  // `stream` holds nothing any more (closed or gone).
  void leave(const browserStream* stream);

  // True once streams that left (closed, or chosen to close) held at least
  // `trimAfter` bytes since it last answered true; acknowledged bytes do not
  // count, as a stream that stays reuses their memory.
  bool trimDue();

  std::size_t limit() const { return limit_; }
  std::size_t total() const;
  // Streams closed by the budget so far.
  std::uint64_t evictions() const;

 private:
  struct member {
    std::weak_ptr<browserStream> self;
    std::size_t held = 0;
    bool evicted = false;
  };
  void forgetLocked(std::map<const browserStream*, member>::iterator it);

  const std::size_t limit_;
  const std::size_t trimAfter_;
  mutable std::mutex mu_;
  std::map<const browserStream*, member> members_;
  std::set<std::pair<std::size_t, const browserStream*>> bySize_;  // members not evicted, by what they hold
  std::size_t total_ = 0;
  std::size_t freed_ = 0;
  std::uint64_t evictions_ = 0;
};

// Hands memory the allocator keeps after large releases back to the
// system, where the C library can (glibc's malloc_trim); elsewhere nothing.
void giveBackFreedMemory();

}  // namespace qv
