#pragma once
// A state-owning task that takes requests one at a time from its mailbox on a
// thread of its own, until it is stopped. stop() closes the mailbox (later
// senders fail with closedConnection()) and waits for the thread; `done`
// closes when the thread has finished.
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/signal.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

template <typename Request>
class serialTask {
 public:
  serialTask(std::size_t capacity, std::function<void(Request&)> handle) : requests_(capacity) {
    thread_ = std::jthread([this, handle = std::move(handle)] {
      while (auto req = requests_.receive()) handle(*req);
      finished_.close();
    });
  }
  serialTask(const serialTask&) = delete;
  serialTask& operator=(const serialTask&) = delete;
  ~serialTask() { stop(); }

  error send(Request request) { return requests_.send(std::move(request)); }

  // Idempotent.
  void stop() {
    std::call_once(stopOnce_, [&] {
      requests_.close();
      if (thread_.joinable()) thread_.join();
    });
  }

  const signal& done() const { return finished_; }

 private:
  mailbox<Request> requests_;
  signal finished_;
  std::once_flag stopOnce_;
  std::jthread thread_;  // last: it starts once everything above exists
};

// A signal that is already closed: the `done` of a task that never started.
inline signal closedSignal() {
  signal s;
  s.close();
  return s;
}

}  // namespace qv
