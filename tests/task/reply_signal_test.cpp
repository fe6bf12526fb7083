/*
 * Exercises two one-shot primitives that threads share through copies: reply carries a value,
 * signal only the fact that it was closed. The first set or close returns true and later ones
 * false; a callback runs once, at that moment or, if registered afterwards, immediately. Timed
 * waits use a manualClock, which the test advances only once waitSignalIdle has seen the waiter.
 */
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Without this wait the test could advance the clock before the other thread has computed its
// deadline from clk.now(); the deadline would then lie beyond the advance and the wait would never
// end.
void waitSignalIdle(const manualClock& c) {
  while (c.waiters() < 1) std::this_thread::yield();
}

TEST(Reply, TakesOneAnswer) {
  reply<std::string> r;
  const reply<std::string> copy = r;  // copies share the slot
  EXPECT_FALSE(r.ready());
  EXPECT_EQ(r.tryGet(), std::nullopt);
  EXPECT_TRUE(copy.set("first"));
  EXPECT_FALSE(r.set("second"));
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(r.get(), "first");
}

TEST(Reply, GetWaitsForAnotherThread) {
  for (int round = 0; round < 50; ++round) {
    reply<int> r;
    // The thread captures a copy of r, which shares the slot, and is joined at the end of each
    // round.
    std::jthread answerer([r, round] { r.set(round); });
    EXPECT_EQ(r.get(), round);
  }
}

TEST(Reply, OnReadyRunsOnce) {
  reply<int> r;
  int runs = 0;
  r.onReady([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  r.set(1);
  r.set(2);
  EXPECT_EQ(runs, 1);
  // Already answered: runs at once, on the caller's thread.
  int late = 0;
  r.onReady([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(runs, 1);

  // Set from another thread while a callback is being registered: it runs
  // exactly once either way.
  for (int round = 0; round < 200; ++round) {
    reply<int> s;
    std::atomic<int> n{0};
    std::jthread answerer([s] { s.set(1); });
    s.onReady([&] { ++n; });
    answerer.join();
    EXPECT_EQ(n, 1);
  }
}

TEST(Reply, GetUntilFollowsTheClock) {
  manualClock clk;
  reply<int> r;
  // Starts with a value, so the nullopt checked later must come from getUntil timing out.
  std::optional<int> got = 0;
  std::jthread waiter([&] { got = r.getUntil(clk.now() + 10s, clk); });
  waitSignalIdle(clk);
  clk.advance(10s);
  waiter.join();
  EXPECT_EQ(got, std::nullopt);

  // This deadline counts from the advanced clock, so it is 10 s ahead again and only the set can
  // end the wait.
  std::jthread answered([&] { got = r.getUntil(clk.now() + 10s, clk); });
  waitSignalIdle(clk);
  r.set(5);
  answered.join();
  EXPECT_EQ(got, 5);
}

TEST(Signal, ClosesOnceAndRunsCallbacksOnce) {
  signal s;
  const signal copy = s;
  EXPECT_EQ(s, copy);
  EXPECT_NE(s, signal());
  std::vector<int> ran;
  s.onClose([&] { ran.push_back(1); });
  const auto cancelled = s.onClose([&] { ran.push_back(2); });
  s.onClose([&] { ran.push_back(3); });
  s.cancelOnClose(cancelled);
  EXPECT_FALSE(s.closed());
  EXPECT_TRUE(copy.close());
  EXPECT_FALSE(s.close());
  EXPECT_TRUE(s.closed());
  // Callbacks run in the order of registration, and the cancelled 2 is missing.
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // After the close a callback runs at once and gets no id.
  EXPECT_EQ(s.onClose([&] { ran.push_back(4); }), 0u);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

TEST(Signal, ConcurrentClosersHaveOneWinner) {
  for (int round = 0; round < 50; ++round) {
    signal s;
    std::atomic<int> callbacks{0}, winners{0};
    s.onClose([&] { ++callbacks; });
    {
      // Leaving the inner scope joins the closers, so the counts are final when they are checked.
      std::vector<std::jthread> closers;
      for (int i = 0; i < 4; ++i) {
        closers.emplace_back([&] {
          if (s.close()) ++winners;
        });
      }
      // Waiters are released by whichever closes it.
      s.wait();
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(callbacks, 1);
  }
}

TEST(Signal, WaitUntilFollowsTheClock) {
  manualClock clk;
  signal s;
  // -1 tells a result that was never stored from 0 for a timeout and 1 for a close.
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = s.waitUntil(clk.now() + 30s, clk); });
  waitSignalIdle(clk);
  clk.advance(30s);
  waiter.join();
  EXPECT_EQ(result, 0);

  std::jthread closed([&] { result = s.waitUntil(clk.now() + 30s, clk); });
  waitSignalIdle(clk);
  s.close();
  closed.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(s.waitUntil(clk.now(), clk));  // already closed: true even at the deadline
}

}  // namespace
}  // namespace qv
