// The shared random source: repeatable for a seed, within its bounds, and
// safe to draw from many threads at once.
#include "task/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(RandomSource, RepeatableBoundedAndSharedAcrossThreads) {
  randomSource a(42), b(42);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next(), b.next());

  randomSource r(7);
  EXPECT_EQ(r.below(0), 0u);
  EXPECT_EQ(r.below(1), 0u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto v = r.below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u) << "every value below the bound is drawn";
  EXPECT_EQ(r.durationBelow(std::chrono::nanoseconds(0)).count(), 0);
  EXPECT_EQ(r.durationBelow(std::chrono::nanoseconds(-5)).count(), 0);
  for (int i = 0; i < 100; ++i) {
    const auto d = r.durationBelow(std::chrono::seconds(20));
    ASSERT_GE(d.count(), 0);
    ASSERT_LT(d, std::chrono::seconds(20));
  }

  // Draws from several threads never repeat a value (each takes its own step).
  randomSource shared(1);
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&shared, &out] {
      for (int i = 0; i < 10000; ++i) out.push_back(shared.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& out : drawn) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 40000u);
}

}  // namespace
}  // namespace qv
