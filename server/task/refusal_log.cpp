#include "task/refusal_log.hpp"

#include "task/address_block.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv {

refusalLog::refusalLog(const clock& clk, nanoseconds window) : clock_(&clk), window_(window) {}

std::optional<std::string> refusalLog::note(const std::string& address, const std::string& line) {
  const std::string block = addressSiteBlock(address);
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  if (kinds_.size() >= sweepAt_) {
    // Kinds whose window has passed with nothing counted are forgotten.
    std::erase_if(kinds_, [&](const auto& k) { return k.second.counted == 0 && now - k.second.loggedAt >= window_; });
    sweepAt_ = std::max(minimumSweep, 2 * kinds_.size());
  }
  auto [it, fresh] = kinds_.try_emplace({block, line}, kind{now, 0});
  if (fresh) return line;
  kind& k = it->second;
  if (now - k.loggedAt < window_) {
    ++k.counted;
    return std::nullopt;
  }
  const std::size_t counted = k.counted;
  k = kind{now, 0};
  if (counted == 0) return line;
  return fmt::format("{} ({} more from {} since the last such line)", line, counted, block);
}

}  // namespace qv
