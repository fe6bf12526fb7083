// The idle limit's task over a manual clock: a watch fires once its limit
// passes without a touch, a touch moves its deadline on, a forgotten watch
// never fires.
#include "net/idle_closer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `flag` is set.
bool becomes(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(IdleCloser, AWatchFiresOnceItsLimitPassesWithoutATouch) {
  manualClock clk;
  idleCloser closer(clk, 60s);
  std::atomic<bool> touched{false}, silent{false}, forgotten{false};
  // Ids follow the order of adding, and the task runs the due actions of one
  // pass in that order: once `silent` fired, an earlier watch that was due
  // in the same pass has fired too.
  idleCloser::watch a = closer.add([&] { touched = true; });
  idleCloser::watch b = closer.add([&] { silent = true; });
  {
    idleCloser::watch c = closer.add([&] { forgotten = true; });
    EXPECT_EQ(closer.size(), 3u);
  }
  EXPECT_EQ(closer.size(), 2u);

  clk.advance(40s);
  a.touch();  // a's deadline is now 100 s from the start
  clk.advance(20s);
  ASSERT_TRUE(becomes(silent));
  EXPECT_FALSE(touched.load());
  EXPECT_EQ(closer.size(), 1u);

  clk.advance(40s);
  ASSERT_TRUE(becomes(touched));
  EXPECT_EQ(closer.size(), 0u);
  EXPECT_FALSE(forgotten.load());
}

}  // namespace
}  // namespace qv
