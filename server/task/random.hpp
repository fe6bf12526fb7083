#pragma once
// The random source that game code draws from. One instance is shared by
// every zone task, so drawing is lock-free and safe from any thread; a test
// gives its own seed to make draws repeatable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qv {

class randomSource {
 public:
  explicit randomSource(std::uint64_t seed) : state_(seed) {}
  // A source seeded from the operating system's entropy.
  static std::shared_ptr<randomSource> seeded();

  // 64 uniformly distributed bits (SplitMix64 over an atomic counter).
  std::uint64_t next();
  // Uniform in [0, bound); 0 when the bound is 0. Unbiased.
  std::uint64_t below(std::uint64_t bound);
  // Uniform in [0, limit); zero for a limit of zero or less.
  std::chrono::nanoseconds durationBelow(std::chrono::nanoseconds limit);

 private:
  std::atomic<std::uint64_t> state_;
};

}  // namespace qv
