#include "task/clock.hpp"

#include <algorithm>
#include <thread>

namespace qv {

void clock::sleepUntil(steadyTime deadline) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  waitUntil(cv, lock, deadline, [] { return false; });
}

namespace {
class realClock final : public clock {
 public:
  steadyTime now() const override { return std::chrono::steady_clock::now(); }
  wallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, steadyTime deadline,
                 const std::function<bool()>& ready) const override {
    return cv.wait_until(lock, deadline, ready);
  }
};
}  // namespace

const clock& systemClock() {
  static const realClock c;
  return c;
}

manualClock::manualClock(steadyTime start, wallTime wallStart)
    : now_(std::chrono::duration_cast<nanoseconds>(start.time_since_epoch()).count()),
      wall_(std::chrono::duration_cast<nanoseconds>(wallStart.time_since_epoch()).count()) {}

steadyTime manualClock::now() const { return steadyTime(nanoseconds(now_.load())); }

wallTime manualClock::wallNow() const {
  return wallTime(std::chrono::duration_cast<wallTime::duration>(nanoseconds(wall_.load())));
}

int manualClock::waiters() const {
  std::lock_guard g(mu_);
  return static_cast<int>(waiters_.size());
}

bool manualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, steadyTime deadline,
                            const std::function<bool()>& ready) const {
  // The waiter's own lock is never held while the clock's lock is taken here,
  // and advance() moves the time before it takes the clock's lock and then a
  // waiter's: no lock cycle and no lost wake-up.
  if (ready()) return true;
  // Not registered when the deadline has passed: waiters() then counts only
  // threads that are really idle.
  if (now() >= deadline) return false;
  lock.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.push_back({&cv, lock.mutex()});
  }
  lock.lock();
  bool result;
  for (;;) {
    if (ready()) {
      result = true;
      break;
    }
    if (now() >= deadline) {
      result = false;
      break;
    }
    cv.wait(lock);
  }
  lock.unlock();
  {
    std::lock_guard g(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const waiter& w) { return w.cv == &cv; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  lock.lock();
  return result;
}

void manualClock::advance(nanoseconds d) {
  now_ += d.count();
  wall_ += d.count();
  std::lock_guard g(mu_);
  for (const auto& w : waiters_) {
    std::lock_guard wg(*w.mutex);
    w.cv->notify_all();
  }
}

}  // namespace qv
