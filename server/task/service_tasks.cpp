#include "task/service_tasks.hpp"

#include <set>
#include <system_error>

namespace qv {

serviceTasks::serviceTasks() : events_(std::make_shared<mailbox<event>>()) {
  // The stop reaches the task as an event, so its loop waits on one inbox.
  stopping_.onClose([events = events_] { (void)events->send(stopBegun{}); });
  try {
    thread_ = std::jthread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without its task the registry has finished: every entry is refused.
    startError_ = errorf("service registry: cannot start its task: {}", e.what());
    (void)events_->close();
    done_.close();
  }
}

serviceTasks::~serviceTasks() {
  stopping_.close();
  done_.wait();
}

void serviceTasks::run() {
  std::set<std::shared_ptr<serviceTask>> registered;
  std::size_t runningCancels = 0;
  bool stopped = false;
  while (!stopped || !registered.empty() || runningCancels > 0) {
    std::optional<event> ev = events_->receive();
    if (!ev) break;  // the inbox is closed only below
    if (std::holds_alternative<cancelFinished>(*ev)) {
      --runningCancels;
    } else if (std::holds_alternative<stopBegun>(*ev)) {
      if (stopped) continue;
      stopped = true;
      // Each cancel runs on its own, so a slow one holds up no other; the
      // registrations stay until they leave.
      for (const auto& t : registered) {
        ++runningCancels;
        startCancel(t);
      }
    } else if (auto* l = std::get_if<leaving>(&*ev)) {
      registered.erase(l->task);
    } else if (auto* e = std::get_if<entering>(&*ev)) {
      if (stopped) {
        e->task->accepted.set(false);
      } else {
        registered.insert(e->task);
        e->task->accepted.set(true);
      }
    }
  }
  // Whatever arrived after the last departure is refused; later senders find
  // the inbox closed.
  for (auto& ev : events_->close()) {
    if (auto* e = std::get_if<entering>(&ev)) e->task->accepted.set(false);
  }
  done_.close();
}

void serviceTasks::startCancel(const std::shared_ptr<serviceTask>& t) {
  // The report goes out when the job is destroyed, whether it ran or its
  // executor dropped it unrun (the work it would cancel is gone then too), so
  // the registry never waits for a cancel that cannot come.
  struct report {
    explicit report(std::shared_ptr<mailbox<event>> e) : events(std::move(e)) {}
    report(const report&) = delete;
    report& operator=(const report&) = delete;
    ~report() { (void)events->send(cancelFinished{}); }
    std::shared_ptr<mailbox<event>> events;
  };
  auto done = std::make_shared<report>(events_);
  std::function<void()> job = [t, done] {
    if (t->cancel) t->cancel();
  };
  if (t->post) {
    t->post(std::move(job));
    return;
  }
  try {
    std::thread(job).detach();  // a copy: `job` stays whole if this throws
  } catch (const std::system_error&) {
    // No thread to be had: cancel here rather than not at all.
    job();
  }
}

std::shared_ptr<serviceTasks> newServiceTasks() { return std::make_shared<serviceTasks>(); }

pendingEntry beginEntry(const std::shared_ptr<serviceTasks>& tasks, cancelFunc cancel, postFunc post) {
  pendingEntry p;
  p.task = std::make_shared<serviceTask>();
  p.task->cancel = std::move(cancel);
  p.task->post = std::move(post);
  if (!tasks) {
    p.task->accepted.set(true);
    return p;
  }
  if (tasks->done_.closed() || tasks->events_->send(serviceTasks::entering{p.task})) {
    p.task->accepted.set(false);
    return p;
  }
  p.leaveWith = [events = tasks->events_](std::shared_ptr<serviceTask> t) {
    (void)events->send(serviceTasks::leaving{std::move(t)});
  };
  return p;
}

serviceEntry finishEntry(pendingEntry pending, bool accepted) {
  if (!accepted) {
    if (pending.task->cancel) pending.task->cancel();
    return serviceEntry();
  }
  if (!pending.leaveWith) return serviceEntry([] {});
  return serviceEntry([leaveWith = std::move(pending.leaveWith), task = pending.task] { leaveWith(task); });
}

serviceEntry enter(const std::shared_ptr<serviceTasks>& tasks, cancelFunc cancel) {
  pendingEntry p = beginEntry(tasks, std::move(cancel));
  const bool accepted = p.task->accepted.get();
  return finishEntry(std::move(p), accepted);
}

}  // namespace qv
