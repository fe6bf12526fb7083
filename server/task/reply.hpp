#pragma once
// A one-shot reply slot with room for one value: the answering task never
// waits. The waiter blocks (get) on a thread, or a coroutine awaits it through
// asyncGet (runtime/await.hpp). Copies share the slot.
#include "task/clock.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

template <typename T>
class reply {
 public:
  reply() : s_(std::make_shared<state>()) {}

  // Stores the answer; a second answer is dropped (false).
  bool set(T value) const {
    std::function<void()> cb;
    {
      std::lock_guard lock(s_->mu);
      if (s_->value) return false;
      s_->value.emplace(std::move(value));
      cb = std::move(s_->ready);
      s_->ready = nullptr;
      s_->cv.notify_all();
    }
    if (cb) cb();
    return true;
  }

  bool ready() const {
    std::lock_guard lock(s_->mu);
    return s_->value.has_value();
  }

  // Blocks until answered and takes the answer.
  T get() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->value.has_value(); });
    return take(lock);
  }

  std::optional<T> tryGet() const {
    std::unique_lock lock(s_->mu);
    if (!s_->value) return std::nullopt;
    return take(lock);
  }

  std::optional<T> getUntil(steadyTime deadline, const clock& c = systemClock()) const {
    std::unique_lock lock(s_->mu);
    if (!c.waitUntil(s_->cv, lock, deadline, [&] { return s_->value.has_value(); })) return std::nullopt;
    return take(lock);
  }

  // Runs `cb` once the slot is answered: at once when it already is,
  // otherwise on the answering thread. One callback at a time.
  void onReady(std::function<void()> cb) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->value) {
        s_->ready = std::move(cb);
        return;
      }
    }
    cb();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::function<void()> ready;
  };
  T take(std::unique_lock<std::mutex>&) const {
    T v = std::move(*s_->value);
    // The slot stays answered (set() keeps refusing) but the value moved out.
    return v;
  }
  std::shared_ptr<state> s_;
};

}  // namespace qv
