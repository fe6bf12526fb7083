#include "task/random.hpp"

#include <random>

namespace qv {

std::shared_ptr<randomSource> randomSource::seeded() {
  std::random_device device;
  const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return std::make_shared<randomSource>(seed);
}

std::uint64_t randomSource::next() {
  std::uint64_t z = state_.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t randomSource::below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejects the few values that would make the lower results more likely.
  const std::uint64_t limit = -bound % bound;  // 2^64 mod bound
  for (;;) {
    const std::uint64_t r = next();
    if (r >= limit) return r % bound;
  }
}

std::chrono::nanoseconds randomSource::durationBelow(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(below(static_cast<std::uint64_t>(limit.count()))));
}

}  // namespace qv
