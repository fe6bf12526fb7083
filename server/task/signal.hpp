#pragma once
// A signal is closed once and observed many times (done, stopping, quiescing).
// Copies share the signal.
#include "task/clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qv {

class signal {
 public:
  signal() : s_(std::make_shared<state>()) {}

  // Closes the signal; answers true for the call that closed it.
  bool close() const {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
      cbs.swap(s_->callbacks);
      s_->cv.notify_all();
    }
    for (auto& [id, cb] : cbs) cb();
    return true;
  }

  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  void wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed; });
  }

  // Answers whether the signal closed before the clock reached `deadline`.
  bool waitUntil(steadyTime deadline, const clock& c = systemClock()) const {
    std::unique_lock lock(s_->mu);
    return c.waitUntil(s_->cv, lock, deadline, [&] { return s_->closed; });
  }

  // Runs `cb` when the signal closes (at once when it already has). Answers an
  // id for cancelOnClose; 0 when it ran at once.
  std::uint64_t onClose(std::function<void()> cb) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->closed) {
        const std::uint64_t id = ++s_->nextID;
        s_->callbacks.emplace(id, std::move(cb));
        return id;
      }
    }
    cb();
    return 0;
  }

  void cancelOnClose(std::uint64_t id) const {
    std::lock_guard lock(s_->mu);
    s_->callbacks.erase(id);
  }

  bool operator==(const signal& o) const { return s_ == o.s_; }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<state> s_;
};

}  // namespace qv
