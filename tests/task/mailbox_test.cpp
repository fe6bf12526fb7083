#include "task/mailbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Gives a thread that should stay blocked a chance to run past its block.
void settle() { std::this_thread::sleep_for(20ms); }

// Spins until `c` has a waiter: the thread waiting on it is idle.
void waitIdle(const manualClock& c, int n = 1) {
  while (c.waiters() < n) std::this_thread::yield();
}

TEST(Mailbox, BoundedRefusesAndBlocksWhileFull) {
  mailbox<std::string> m(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(m.trySend(a));
  EXPECT_TRUE(m.trySend(b));
  EXPECT_FALSE(m.trySend(c));
  EXPECT_EQ(c, "c");  // a refused value stays with the sender
  EXPECT_EQ(m.size(), 2u);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_FALSE(m.send("d"));
    sent = true;
  });
  settle();
  EXPECT_FALSE(sent);
  EXPECT_EQ(m.receive(), "a");
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(m.receive(), "b");
  EXPECT_EQ(m.receive(), "d");
  EXPECT_EQ(m.tryReceive(), std::nullopt);
}

TEST(Mailbox, UnboundedNeverRefuses) {
  mailbox<int> m;
  for (int i = 0; i < 10000; ++i) {
    int v = i;
    ASSERT_TRUE(m.trySend(v));
  }
  ASSERT_FALSE(m.send(10000));
  for (int i = 0; i <= 10000; ++i) ASSERT_EQ(m.tryReceive(), i);
}

TEST(Mailbox, HandOverCompletesOnlyWhenReceived) {
  manualClock clk;
  mailbox<std::unique_ptr<int>> m(0, clk);
  auto v = std::make_unique<int>(1);
  EXPECT_FALSE(m.trySend(v));  // nobody is receiving
  ASSERT_TRUE(v);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_FALSE(m.send(std::make_unique<int>(2)));
    sent = true;
  });
  settle();
  EXPECT_FALSE(sent);
  auto got = m.receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 2);
  sender.join();
  EXPECT_TRUE(sent);

  // A blocked sender is also served by a receiver that does not wait.
  EXPECT_EQ(m.tryReceive(), std::nullopt);
  sent = false;
  std::jthread polled([&] {
    EXPECT_FALSE(m.send(std::make_unique<int>(3)));
    sent = true;
  });
  std::optional<std::unique_ptr<int>> taken;
  while (!(taken = m.tryReceive())) std::this_thread::yield();
  EXPECT_EQ(**taken, 3);
  polled.join();
  EXPECT_TRUE(sent);

  // With a receiver waiting, trySend hands the value over.
  std::unique_ptr<int> received;
  std::jthread receiver([&] {
    std::optional<std::unique_ptr<int>> out;
    EXPECT_EQ(m.receiveUntil(clk.now() + 1h, out), receiveStatus::received);
    if (out) received = std::move(*out);
  });
  waitIdle(clk);
  EXPECT_TRUE(m.trySend(v));
  receiver.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, 1);
}

// Closing fails blocked and later senders, hands back what was queued, and
// leaves receivers with nothing.
TEST(Mailbox, CloseFailsSendersAndHandsBackTheQueue) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(capacity);
    mailbox<int> m(capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_FALSE(m.send(static_cast<int>(i)));
    // One sender blocked: on a full mailbox, or in a hand-over nobody takes.
    std::atomic<bool> done{false};
    error blocked;
    std::jthread sender([&] {
      blocked = m.send(99);
      done = true;
    });
    settle();
    ASSERT_FALSE(done);
    std::vector<int> rest = m.close();
    sender.join();
    EXPECT_EQ(blocked, closedConnection());

    // The blocked sender's value stays with it (it failed); only values that
    // were sent successfully come back.
    std::vector<int> want(capacity);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(rest, want);

    EXPECT_TRUE(m.closed());
    EXPECT_EQ(m.send(1), closedConnection());
    int v = 1;
    EXPECT_FALSE(m.trySend(v));
    EXPECT_EQ(m.receive(), std::nullopt);
    std::optional<int> out;
    EXPECT_EQ(m.receiveUntil(steadyTime::max(), out), receiveStatus::closed);
    EXPECT_TRUE(m.close().empty());
  }
}

TEST(Mailbox, CloseWakesAWaitingReceiver) {
  mailbox<int> m(1);
  std::jthread receiver([&] { EXPECT_EQ(m.receive(), std::nullopt); });
  settle();
  m.close();
}

TEST(Mailbox, ReceiveUntilTimesOutWhenTheClockIsAdvanced) {
  manualClock clk;
  mailbox<int> m(4, clk);
  const steadyTime deadline = clk.now() + 5s;
  std::atomic<bool> done{false};
  receiveStatus status{};
  std::jthread receiver([&] {
    std::optional<int> out;
    status = m.receiveUntil(deadline, out);
    EXPECT_EQ(out, std::nullopt);
    done = true;
  });
  waitIdle(clk);
  clk.advance(4s);
  settle();
  EXPECT_FALSE(done);
  clk.advance(1s);
  receiver.join();
  EXPECT_EQ(status, receiveStatus::timedOut);

  // A value that is already there is received even past the deadline.
  ASSERT_FALSE(m.send(7));
  std::optional<int> out;
  EXPECT_EQ(m.receiveUntil(deadline, out), receiveStatus::received);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(clk.waiters(), 0);
}

TEST(Mailbox, ManyProducersAndConsumersLoseNothing) {
  constexpr int producers = 4, consumers = 3, each = 2000;
  for (std::size_t capacity : {std::size_t{0}, std::size_t{8}, mailbox<int>::unbounded}) {
    SCOPED_TRACE(capacity);
    mailbox<int> m(capacity);
    std::vector<std::vector<int>> got(consumers);
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
          while (auto v = m.receive()) got[c].push_back(*v);
        });
      }
      std::vector<std::jthread> senders;
      for (int p = 0; p < producers; ++p) {
        senders.emplace_back([&, p] {
          for (int i = 0; i < each; ++i) EXPECT_FALSE(m.send(p * each + i));
        });
      }
      senders.clear();  // joins
      // Every value was handed over or is queued; wait until the queue drains.
      while (m.size() > 0) std::this_thread::yield();
      EXPECT_TRUE(m.close().empty());
    }
    std::vector<int> all;
    for (const auto& g : got) {
      all.insert(all.end(), g.begin(), g.end());
      // One producer's values reach one consumer in the order sent.
      for (int p = 0; p < producers; ++p) {
        int last = -1;
        for (int v : g) {
          if (v / each != p) continue;
          EXPECT_GT(v, last);
          last = v;
        }
      }
    }
    std::sort(all.begin(), all.end());
    std::vector<int> want(producers * each);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
  }
}

}  // namespace
}  // namespace qv
