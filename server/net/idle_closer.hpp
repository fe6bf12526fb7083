#pragma once
// Ends connections that stay silent too long: each watched connection has a
// deadline that its owner moves on whenever it hears from the peer; one task
// waits for the earliest deadline (through a `clock`, so tests advance time
// instead of sleeping) and runs the connection's idle action when it passes.
#include "task/clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

class idleCloser {
 public:
  struct state;

  // Forgets its connection when destroyed; moving on the deadline is `touch`.
  class watch {
   public:
    watch() = default;
    watch(std::shared_ptr<state> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
    watch(watch&& o) noexcept;
    watch& operator=(watch&& o) noexcept;
    ~watch();
    // The connection was heard from: its deadline is now + the limit.
    void touch();

   private:
    void forget();
    std::shared_ptr<state> st_;
    std::uint64_t id_ = 0;
  };

  idleCloser(const clock& clk, nanoseconds limit);
  ~idleCloser();  // ends the task; runs no further idle actions
  idleCloser(const idleCloser&) = delete;
  idleCloser& operator=(const idleCloser&) = delete;

  nanoseconds limit() const;
  // Watches one connection from now on: `onIdle` runs once, on the closer's
  // task, when `limit` passes without a touch. It must not block.
  watch add(std::function<void()> onIdle);
  // Connections watched.
  std::size_t size() const;

 private:
  std::shared_ptr<state> st_;
  std::jthread task_;
};

}  // namespace qv
