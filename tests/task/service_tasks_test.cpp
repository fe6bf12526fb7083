#include "task/service_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A bound on waits that must succeed; reaching it fails the test instead of
// hanging it.
steadyTime soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

TEST(ServiceTasks, StopWithNothingRegisteredFinishes) {
  auto tasks = newServiceTasks();
  EXPECT_FALSE(tasks->done().closed());
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
}

TEST(ServiceTasks, StopCancelsEachRegistrationOnceAndWaitsForItToLeave) {
  auto tasks = newServiceTasks();
  std::atomic<int> cancels{0};
  signal cancelled;
  serviceEntry entry = enter(tasks, [&] {
    ++cancels;
    cancelled.close();
  });
  ASSERT_TRUE(entry.accepted);
  EXPECT_EQ(cancels, 0);
  tasks->stopping().close();
  ASSERT_TRUE(cancelled.waitUntil(soon()));
  // Cancelled but not yet gone: the registry is not finished.
  EXPECT_FALSE(tasks->done().closed());
  entry.leave();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
  EXPECT_EQ(cancels, 1);
}

TEST(ServiceTasks, WorkThatLeftBeforeTheStopIsNotCancelled) {
  auto tasks = newServiceTasks();
  bool cancelled = false;
  serviceEntry entry = enter(tasks, [&] { cancelled = true; });
  ASSERT_TRUE(entry.accepted);
  entry.leave();
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  EXPECT_FALSE(cancelled);
}

TEST(ServiceTasks, RefusalAfterTheStopRunsTheCancel) {
  auto tasks = newServiceTasks();
  // A registration that keeps the registry stopping but not finished.
  serviceEntry holder = enter(tasks, [] {});
  ASSERT_TRUE(holder.accepted);
  tasks->stopping().close();

  bool cancelled = false;
  serviceEntry late = enter(tasks, [&] { cancelled = true; });
  EXPECT_FALSE(late.accepted);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(late.held());

  holder.leave();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  // After the registry finished, enter refuses at once, again running the cancel.
  cancelled = false;
  serviceEntry after = enter(tasks, [&] { cancelled = true; });
  EXPECT_FALSE(after.accepted);
  EXPECT_TRUE(cancelled);
}

TEST(ServiceTasks, CancelsRunInParallelWhileDeparturesAreServed) {
  auto tasks = newServiceTasks();
  // Each cancel waits until the other has started, and then leaves by
  // itself: run one after the other, they would never finish.
  std::atomic<int> started{0};
  signal bothStarted;
  std::vector<serviceEntry> entries(2);
  std::atomic<bool> timedOut{false};
  for (int i = 0; i < 2; ++i) {
    entries[i] = enter(tasks, [&, i] {
      if (++started == 2) bothStarted.close();
      if (!bothStarted.waitUntil(soon())) timedOut = true;
      entries[i].leave();
    });
    ASSERT_TRUE(entries[i].accepted);
  }
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
  EXPECT_FALSE(timedOut);
}

TEST(ServiceTasks, EnterWithoutARegistryAdmitsWithALeaveThatDoesNothing) {
  std::shared_ptr<serviceTasks> none;
  bool cancelled = false;
  serviceEntry entry = enter(none, [&] { cancelled = true; });
  EXPECT_TRUE(entry.accepted);
  ASSERT_TRUE(entry.held());
  entry.leave();
  EXPECT_FALSE(cancelled);
}

TEST(ServiceTasks, ALeaveOfSomethingUnknownIsIgnored) {
  auto tasks = newServiceTasks();
  serviceEntry entry = enter(tasks, [] {});
  ASSERT_TRUE(entry.accepted);
  entry.leave();
  entry.leave();  // a second leave does nothing
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
}

TEST(ServiceTasks, AnEntryLeavesWhenItGoesOutOfScopeAndMovesItsLease) {
  auto tasks = newServiceTasks();
  {
    serviceEntry entry = enter(tasks, [] {});
    ASSERT_TRUE(entry.accepted);
    serviceEntry moved = std::move(entry);
    EXPECT_FALSE(entry.held());
    EXPECT_TRUE(moved.held());
  }
  // Nothing is registered any more, so the stop finishes at once.
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A registration that names its executor has its cancel run there, never on
// a thread of its own; an executor that drops the job unrun (it is going
// away) still lets the registry finish.
TEST(ServiceTasks, ACancelRunsOnTheExecutorItsRegistrationNames) {
  auto tasks = newServiceTasks();
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  const postFunc post = [&](std::function<void()> job) {
    std::lock_guard g(mu);
    posted.push_back(std::move(job));
  };
  std::atomic<int> cancels{0};
  std::vector<serviceEntry> entries;
  for (int i = 0; i < 2; ++i) {
    pendingEntry p = beginEntry(
        tasks, [&] { ++cancels; }, post);
    const bool accepted = p.task->accepted.get();
    entries.push_back(finishEntry(std::move(p), accepted));
    ASSERT_TRUE(entries.back().accepted);
  }
  tasks->stopping().close();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard g(mu);
      if (posted.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard g(mu);
    jobs.swap(posted);
  }
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(cancels, 0);
  jobs[0]();
  EXPECT_EQ(cancels, 1);
  jobs.clear();  // the second is dropped unrun
  EXPECT_FALSE(tasks->done().closed());
  entries.clear();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace qv
