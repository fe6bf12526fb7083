#pragma once
// Time sources. Tasks read time and wait through a `clock` so that tests can
// drive timers (300 s hibernation, 20 s saves, 1 s checkpoints) by advancing a
// `manualClock` instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qv {

using nanoseconds = std::chrono::nanoseconds;
using steadyTime = std::chrono::steady_clock::time_point;
using wallTime = std::chrono::system_clock::time_point;

class clock {
 public:
  virtual ~clock() = default;
  virtual steadyTime now() const = 0;
  virtual wallTime wallNow() const = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` holds or
  // the clock reaches `deadline`; answers ready().
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, steadyTime deadline,
                         const std::function<bool()>& ready) const = 0;
  void sleepUntil(steadyTime deadline) const;
  void sleepFor(nanoseconds d) const { sleepUntil(now() + d); }
};

// The process's real clock.
const clock& systemClock();

// A clock that moves only when told. Waiters are woken whenever it moves.
class manualClock final : public clock {
 public:
  explicit manualClock(steadyTime start = steadyTime(std::chrono::hours(24)),
                       wallTime wallStart = wallTime(std::chrono::seconds(1'800'000'000)));
  steadyTime now() const override;
  wallTime wallNow() const override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, steadyTime deadline,
                 const std::function<bool()>& ready) const override;
  void advance(nanoseconds d);
  // Number of threads currently waiting on this clock (lets tests know a task
  // has gone idle before they advance time).
  int waiters() const;

 private:
  struct waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
  };
  mutable std::mutex mu_;  // guards waiters_; never held while a waiter's lock is taken by that waiter
  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> wall_;
  mutable std::vector<waiter> waiters_;
};

// A periodic timer read by a task loop: at most one tick is ever pending, so
// missed ticks are dropped rather than run in a burst.
struct ticker {
  nanoseconds period;
  steadyTime next;

  ticker(nanoseconds p, steadyTime now) : period(p), next(now + p) {}
  bool due(steadyTime now) const { return now >= next; }
  // Marks the pending tick as taken; answers the time it was due. The next
  // tick is the first one of the original grid after `now`: the missed ones
  // are dropped without shifting the later ones.
  steadyTime take(steadyTime now) {
    steadyTime was = next;
    next += period;
    if (next <= now && period > nanoseconds(0)) next += period * ((now - next) / period + 1);
    return was;
  }
};

}  // namespace qv
