// The directory's helper threads: never more than their limit (a job beyond
// it waits for a busy thread), and when the system has no thread to give a
// job waits for a busy thread, or runs on the caller when there is none; the
// stop still joins everything.
#include "simulation/world_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Starts `allowed` threads, then fails as a thread limit does.
helperTasks::threadStarter limitedTo(int allowed, std::atomic<int>& started) {
  return [allowed, &started](std::function<void()> loop) {
    if (started.load() >= allowed)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::jthread(std::move(loop));
  };
}

TEST(HelperTasksTest, JobsWithoutAThreadWaitForTheBusyOneAndTheStopRunsThemAll) {
  std::atomic<int> started = 0;
  helperTasks tasks(limitedTo(1, started));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstRunning;
  std::vector<int> order;
  std::mutex mu;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
  };
  tasks.start([&] {
    firstRunning.set_value();
    released.wait();
    record(1);
  });
  firstRunning.get_future().wait();
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ranOnCaller = false;
  // No idle thread and none can be started: both wait, in order, for the first.
  tasks.start([&] {
    ranOnCaller = ranOnCaller || std::this_thread::get_id() == caller;
    record(2);
  });
  tasks.start([&] { record(3); });
  EXPECT_EQ(started.load(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  tasks.stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ranOnCaller.load());
}

TEST(HelperTasksTest, JobsBeyondTheLimitWaitForAThreadAndAllRun) {
  constexpr std::size_t limit = 3;
  std::atomic<int> started = 0;
  helperTasks tasks(limit, limitedTo(100, started));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0, done = 0;
  // One more blocked job than the limit: it waits in the queue, not on a new thread.
  for (std::size_t i = 0; i <= limit; ++i) {
    tasks.start([&] {
      ++running;
      released.wait();
      ++done;
    });
  }
  while (running.load() < static_cast<int>(limit)) std::this_thread::yield();
  EXPECT_EQ(started.load(), static_cast<int>(limit));
  release.set_value();
  tasks.stop();
  EXPECT_EQ(done.load(), static_cast<int>(limit) + 1);
  EXPECT_EQ(started.load(), static_cast<int>(limit));
}

TEST(HelperTasksTest, WithNoThreadAtAllAJobRunsOnTheCaller) {
  std::atomic<int> started = 0;
  helperTasks tasks(limitedTo(0, started));
  std::thread::id ranOn;
  tasks.start([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  tasks.stop();
  EXPECT_EQ(started.load(), 0);
}

}  // namespace
}  // namespace qv
