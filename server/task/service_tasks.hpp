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
#include <utility>
#include <variant>
#include <vector>

namespace qv {

using cancelFunc = std::function<void()>;
using leaveFunc = std::function<void()>;
// Hands a job to an executor that runs it soon (or destroys it unrun when the
// executor itself is going away).
using postFunc = std::function<void(std::function<void()>)>;

// One registration.
struct serviceTask {
  cancelFunc cancel;
  // Where the cancel operation runs at a stop: on the registrant's own
  // executor (connections: their network executor), or, when empty, on a
  // thread of its own.
  postFunc post;
  reply<bool> accepted;
};

// What `enter` answers: on acceptance, a lease that leaves the registry when
// it is destroyed (or earlier, at `leave()`, where the order matters); on
// refusal `cancel` has already run and there is nothing to leave.
class serviceEntry {
 public:
  serviceEntry() = default;
  explicit serviceEntry(leaveFunc leave) : accepted(true), leave_(std::move(leave)) {}
  serviceEntry(serviceEntry&& o) noexcept : accepted(std::exchange(o.accepted, false)), leave_(std::move(o.leave_)) {
    o.leave_ = nullptr;
  }
  serviceEntry& operator=(serviceEntry&& o) noexcept {
    if (this != &o) {
      leave();
      accepted = std::exchange(o.accepted, false);
      leave_ = std::move(o.leave_);
      o.leave_ = nullptr;
    }
    return *this;
  }
  serviceEntry(const serviceEntry&) = delete;
  serviceEntry& operator=(const serviceEntry&) = delete;
  ~serviceEntry() { leave(); }

  // Leaves now; later calls (and the destructor) do nothing.
  void leave() {
    if (leaveFunc f = std::exchange(leave_, nullptr)) f();
  }
  // Whether the lease still has to leave.
  bool held() const { return static_cast<bool>(leave_); }

  bool accepted = false;

 private:
  leaveFunc leave_;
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
  // Why the registry's task could not start (then it refuses every entry and
  // `done` is closed); empty when it runs.
  const error& startError() const { return startError_; }

 private:
  friend pendingEntry beginEntry(const std::shared_ptr<serviceTasks>&, cancelFunc, postFunc);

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
  void startCancel(const std::shared_ptr<serviceTask>& t);

  error startError_;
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
// `post`, when given, is where a stop runs `cancel` (see serviceTask).
pendingEntry beginEntry(const std::shared_ptr<serviceTasks>& tasks, cancelFunc cancel, postFunc post = {});
serviceEntry finishEntry(pendingEntry pending, bool accepted);

}  // namespace qv
