#pragma once
// A task's inbox. Bounded (capacity N), unbounded, or a hand-over (capacity 0:
// a send completes only when the owner has taken the value). The owner closes
// it when it stops: senders then fail with closedConnection(), and close()
// hands back whatever was still queued so the owner can answer it. Each value
// has one party answerable for it: a blocked hand-over sender that fails keeps
// its value, so close() never hands that one back.
#include "task/clock.hpp"
#include "task/error.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

enum class receiveStatus { received, timedOut, closed };

template <typename T>
class mailbox {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  explicit mailbox(std::size_t capacity = unbounded, const clock& c = systemClock())
      : capacity_(capacity), clock_(&c) {}
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;

  // Blocks while the mailbox is full (for a hand-over: until the owner took it).
  error send(T value) {
    std::unique_lock lock(mu_);
    // A hand-over offers its value at once, so that the owner may also take it
    // with tryReceive, and then waits until it is taken.
    notFull_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (closed_) return closedConnection();
    const std::uint64_t ticket = pushed_++;
    queue_.push_back({std::move(value), capacity_ == 0});
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lock, [&] { return closed_ || takenCount_ > ticket; });
      if (takenCount_ <= ticket) return closedConnection();
    }
    return {};
  }

  // Never blocks: false when the mailbox is full or closed (the value is kept).
  bool trySend(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || !hasRoom()) return false;
    ++pushed_;
    queue_.push_back({std::move(value), false});
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed (queued values are
  // still received until close()).
  std::optional<T> receive() {
    std::optional<T> out;
    receiveUntil(steadyTime::max(), out);
    return out;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return takeLocked();
  }

  // Waits until a value arrives, the clock reaches `deadline`, or the mailbox
  // is closed.
  receiveStatus receiveUntil(steadyTime deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    ++receiversWaiting_;
    auto ready = [&] { return !queue_.empty() || closed_; };
    if (deadline == steadyTime::max()) {
      notEmpty_.wait(lock, ready);
    } else {
      clock_->waitUntil(notEmpty_, lock, deadline, ready);
    }
    --receiversWaiting_;
    if (!queue_.empty()) {
      out = takeLocked();
      return receiveStatus::received;
    }
    return closed_ ? receiveStatus::closed : receiveStatus::timedOut;
  }

  // Closes the mailbox; answers the values nobody received (those of blocked
  // hand-over senders stay theirs: they fail).
  std::vector<T> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::vector<T> rest;
    rest.reserve(queue_.size());
    for (auto& e : queue_) {
      if (!e.offered) rest.push_back(std::move(e.value));
    }
    queue_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
    taken_.notify_all();
    return rest;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Room for a value that is not waited for: for a hand-over, a receiver
  // already waiting that no queued value is meant for.
  bool hasRoom() const {
    if (capacity_ == 0) return receiversWaiting_ > queue_.size();
    return queue_.size() < capacity_;
  }
  T takeLocked() {
    T v = std::move(queue_.front().value);
    queue_.pop_front();
    ++takenCount_;
    notFull_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  const clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, taken_;
  struct entry {
    T value;
    bool offered;  // a hand-over sender is still blocked on it
  };
  std::deque<entry> queue_;
  std::uint64_t pushed_ = 0, takenCount_ = 0;
  std::size_t receiversWaiting_ = 0;
  bool closed_ = false;
};

}  // namespace qv
