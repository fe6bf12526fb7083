#pragma once
// The registry of work that serves the outside world: every listener,
// connection, HTTP server and HTTP request registers a cancel operation here,
// so that a stop can cancel it and wait until all of it has left.
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

namespace qv {

using cancelFunc = std::function<void()>;
using leaveFunc = std::function<void()>;

// One registration.
struct serviceTask {
  cancelFunc cancel;
  reply<bool> accepted;
};

// What `enter` answers: on acceptance, `leave` must be called exactly once
// after the work has ended; on refusal `cancel` has already run.
struct serviceEntry {
  leaveFunc leave;
  bool accepted = false;
};

// An entry whose answer is still on its way (for callers that must not block:
// coroutines await `accepted` and then call finishEntry).
struct pendingEntry {
  std::shared_ptr<serviceTask> task;
  std::function<void(std::shared_ptr<serviceTask>)> leaveWith;  // empty: no registry
};

class serviceTasks {
 public:
  // Starts the registry task.
  serviceTasks();
  // Stops the registry (as a stop would) and waits for it to finish.
  ~serviceTasks();
  serviceTasks(const serviceTasks&) = delete;
  serviceTasks& operator=(const serviceTasks&) = delete;

  // Closed by the stop; closed by the registry once everything has left.
  const signal& stopping() const { return stopping_; }
  const signal& done() const { return done_; }

 private:
  friend pendingEntry beginEntry(const std::shared_ptr<serviceTasks>&, cancelFunc);

  struct cancelFinished {};
  struct stopBegun {};
  struct entering {
    std::shared_ptr<serviceTask> task;
  };
  struct leaving {
    std::shared_ptr<serviceTask> task;
  };
  using event = std::variant<cancelFinished, stopBegun, entering, leaving>;

  void run();

  // Shared with the leave operations, which may outlive the handle.
  std::shared_ptr<mailbox<event>> events_;
  signal stopping_;
  signal done_;
  std::jthread thread_;
};

// Makes the registry (its task runs until a stop and every departure).
std::shared_ptr<serviceTasks> newServiceTasks();

// Registers `cancel` and waits for the answer (blocks the calling thread).
// Without a registry: admits, with a leave that does nothing.
serviceEntry enter(const std::shared_ptr<serviceTasks>& tasks, cancelFunc cancel);

// The two halves of `enter` for callers that await the answer instead of
// blocking: beginEntry hands the registration over (never blocks); once
// `pending.task->accepted` is answered, finishEntry gives the entry (running
// the cancel operation itself on refusal).
pendingEntry beginEntry(const std::shared_ptr<serviceTasks>& tasks, cancelFunc cancel);
serviceEntry finishEntry(pendingEntry pending, bool accepted);

}  // namespace qv
