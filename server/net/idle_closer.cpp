/*
 * Runs a callback for each registered connection whose deadline passes untouched. Adding one
 * stores an entry and returns a watch that can postpone or remove it by id. A single thread scans
 * the entries, runs the expired callbacks and sleeps until the nearest deadline. Closer, thread
 * and watches share the state, so a watch may outlive the closer; one mutex guards the entries.
 */
#include "net/idle_closer.hpp"

#include <vector>

namespace qv {

struct idleCloser::state {
  // Not owned: the clock must outlive the closer and any watch still being touched.
  const clock* clk;
  nanoseconds limit;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Both the last id given out and the sign by which the waiting task notices an addition.
  std::uint64_t next = 0;
  struct entry {
    steadyTime deadline;
    std::function<void()> onIdle;
  };
  std::map<std::uint64_t, entry> entries;
};

idleCloser::watch::watch(watch&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.st_.reset(); }

idleCloser::watch& idleCloser::watch::operator=(watch&& o) noexcept {
  // Without this test, self-assignment would remove the watch's own entry.
  if (this != &o) {
    forget();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.st_.reset();
  }
  return *this;
}

idleCloser::watch::~watch() { forget(); }

void idleCloser::watch::forget() {
  if (!st_) return;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(st_->mu);
    // The entry is already gone if its action was taken by the task or the closer has ended.
    if (auto it = st_->entries.find(id_); it != st_->entries.end()) {
      dropped = std::move(it->second.onIdle);
      st_->entries.erase(it);
    }
  }
  st_.reset();
}

void idleCloser::watch::touch() {
  if (!st_) return;
  const steadyTime deadline = st_->clk->now() + st_->limit;
  std::lock_guard lock(st_->mu);
  // A later deadline never needs the task to wake earlier.
  if (auto it = st_->entries.find(id_); it != st_->entries.end()) it->second.deadline = deadline;
}

idleCloser::idleCloser(const clock& clk, nanoseconds limit) : st_(std::make_shared<state>()) {
  st_->clk = &clk;
  st_->limit = limit;
  task_ = std::jthread([st = st_] {
    std::unique_lock lock(st->mu);
    while (!st->stopping) {
      const steadyTime now = st->clk->now();
      std::vector<std::function<void()>> due;
      // With a limit of 60 s and deadlines 20 s and 45 s away, the task sleeps 20 s; with no
      // entries, 60 s.
      steadyTime earliest = now + st->limit;
      for (auto it = st->entries.begin(); it != st->entries.end();) {
        if (it->second.deadline <= now) {
          due.push_back(std::move(it->second.onIdle));
          it = st->entries.erase(it);
        } else {
          earliest = std::min(earliest, it->second.deadline);
          ++it;
        }
      }
      if (!due.empty()) {
        // Actions run unlocked because they may destroy or touch a watch, which takes this mutex.
        // The scan then restarts with a fresh time.
        lock.unlock();
        for (auto& f : due) f();
        due.clear();
        lock.lock();
        continue;
      }
      const std::uint64_t seen = st->next;
      st->clk->waitUntil(st->cv, lock, earliest, [&] { return st->stopping || st->next != seen; });
    }
  });
}

idleCloser::~idleCloser() {
  {
    std::lock_guard lock(st_->mu);
    // The task loop ends on this flag; task_, declared after st_, is then destroyed first and
    // joins the thread.
    st_->stopping = true;
    st_->entries.clear();
  }
  st_->cv.notify_all();
}

nanoseconds idleCloser::limit() const { return st_->limit; }

idleCloser::watch idleCloser::add(std::function<void()> onIdle) {
  std::uint64_t id;
  {
    std::lock_guard lock(st_->mu);
    id = ++st_->next;
    st_->entries.emplace(id, state::entry{st_->clk->now() + st_->limit, std::move(onIdle)});
  }
  // Wakes the task, which may be waiting without any deadline in view.
  st_->cv.notify_all();
  return watch(st_, id);
}

std::size_t idleCloser::size() const {
  std::lock_guard lock(st_->mu);
  return st_->entries.size();
}

}  // namespace qv
