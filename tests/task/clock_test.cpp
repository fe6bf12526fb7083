#include "task/clock.hpp"
#include "task/mailbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, KeepsAtMostOneTickPendingOnItsGrid) {
  const steadyTime t0{100s};
  ticker t(1s, t0);
  EXPECT_FALSE(t.due(t0 + 999ms));
  EXPECT_TRUE(t.due(t0 + 1s));
  // Five periods late: one tick is taken, the missed ones are dropped, and
  // the next stays on the grid.
  EXPECT_EQ(t.take(t0 + 5500ms), t0 + 1s);
  EXPECT_FALSE(t.due(t0 + 5999ms));
  EXPECT_EQ(t.next, t0 + 6s);
  // On time: the next follows one period later.
  EXPECT_EQ(t.take(t0 + 6s), t0 + 6s);
  EXPECT_EQ(t.next, t0 + 7s);
  // Exactly on a later grid point: that tick is dropped too.
  EXPECT_EQ(t.take(t0 + 9s), t0 + 7s);
  EXPECT_EQ(t.next, t0 + 10s);
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  manualClock clk;
  const steadyTime s = clk.now();
  const wallTime w = clk.wallNow();
  EXPECT_EQ(clk.now(), s);
  clk.advance(90s);
  EXPECT_EQ(clk.now() - s, 90s);
  EXPECT_EQ(clk.wallNow() - w, 90s);
  EXPECT_EQ(clk.waiters(), 0);
  clk.sleepUntil(s);  // already past: returns at once
}

// A task loop in the shape of a zone: it waits on its mailbox until the
// earliest due tick, runs a 1 s step and a 300 s timer, and reports to the
// test. The test drives it by advancing the clock; nothing sleeps.
TEST(ManualClock, DrivesATaskLoopWithoutSleeping) {
  manualClock clk;
  mailbox<std::string> inbox(mailbox<std::string>::unbounded, clk);
  mailbox<std::string> events;
  const steadyTime start = clk.now();
  std::jthread task([&] {
    ticker step(1s, start);
    steadyTime hibernateAt = start + 300s;
    for (;;) {
      std::optional<std::string> msg;
      const auto status = inbox.receiveUntil(std::min(step.next, hibernateAt), msg);
      if (status == receiveStatus::closed) return;
      if (msg) {
        EXPECT_FALSE(events.send("got " + *msg));
        hibernateAt = clk.now() + 300s;  // activity restarts the timer
        continue;
      }
      const steadyTime now = clk.now();
      if (step.due(now)) {
        EXPECT_FALSE(events.send("step " + std::to_string((step.take(now) - start) / 1s)));
      }
      if (now >= hibernateAt) {
        EXPECT_FALSE(events.send("hibernate"));
        hibernateAt = steadyTime::max();
      }
    }
  });

  for (int i = 1; i <= 299; ++i) {
    clk.advance(1s);
    ASSERT_EQ(events.receive(), "step " + std::to_string(i));
  }
  clk.advance(1s);
  EXPECT_EQ(events.receive(), "step 300");
  EXPECT_EQ(events.receive(), "hibernate");

  // Ten seconds at once: one step (the one due first), the rest dropped.
  clk.advance(10s);
  EXPECT_EQ(events.receive(), "step 301");
  while (clk.waiters() < 1) std::this_thread::yield();  // idle again
  EXPECT_EQ(events.tryReceive(), std::nullopt);
  clk.advance(1s);
  EXPECT_EQ(events.receive(), "step 311");

  ASSERT_FALSE(inbox.send("hello"));
  EXPECT_EQ(events.receive(), "got hello");
  inbox.close();
}

// The browser gateway's and the console's timers (weather 5 s and 300 s, ack
// 20 s, stream expiry 120 s, visitor 1 h, console session 12 h) wait on the
// same clock: one task waiting for the earliest of them sees each fire once,
// in order, when the test leaps to it, and the wall time (which stored
// session expiries compare against) moves with it.
TEST(ManualClock, ServesLongTimersInOneLeapEach) {
  manualClock clk;
  mailbox<int> inbox(mailbox<int>::unbounded, clk);
  mailbox<std::string> fired;
  const steadyTime start = clk.now();
  const wallTime wallStart = clk.wallNow();
  const std::vector<std::pair<nanoseconds, std::string>> timers = {{5s, "weather step"},    {20s, "ack"},
                                                                   {120s, "stream expiry"}, {300s, "weather change"},
                                                                   {1h, "visitor"},         {12h, "session"}};
  std::jthread task([&] {
    std::size_t next = 0;
    while (next < timers.size()) {
      std::optional<int> msg;
      if (inbox.receiveUntil(start + timers[next].first, msg) == receiveStatus::closed) return;
      while (next < timers.size() && clk.now() >= start + timers[next].first) {
        EXPECT_FALSE(fired.send(timers[next++].second));
      }
    }
  });
  for (const auto& [at, name] : timers) {
    // Just before: nothing fires.
    while (clk.waiters() < 1) std::this_thread::yield();
    clk.advance(start + at - 1ms - clk.now());
    while (clk.waiters() < 1) std::this_thread::yield();
    EXPECT_EQ(fired.tryReceive(), std::nullopt) << name;
    clk.advance(1ms);
    EXPECT_EQ(fired.receive(), name);
  }
  EXPECT_EQ(clk.wallNow() - wallStart, 12h);
}

}  // namespace
}  // namespace qv
