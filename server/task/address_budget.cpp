#include "task/address_budget.hpp"

#include "task/address_block.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv {

addressBudget::addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill)
    : clock_(&clk), burst_(std::max<std::uint32_t>(burst, 1)), refill_(refill) {}

bool addressBudget::take(const std::string& address) {
  const std::string key = addressBoundKey(address);
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  // The table holds only the addresses that spent something in the last
  // burst × refill: full ones are swept out whenever it has doubled since
  // the last sweep, so a take costs amortised constant work.
  if (fullAt_.size() >= sweepAt_) {
    std::erase_if(fullAt_, [now](const auto& e) { return e.second <= now; });
    sweepAt_ = std::max(minimumSweep, 2 * fullAt_.size());
  }
  const auto it = fullAt_.find(key);
  const steadyTime full = it == fullAt_.end() ? now : std::max(it->second, now);
  // Spending one unit moves the full time one refill later; the budget is
  // used up when that would put it more than a whole burst ahead.
  if (full - now > refill_ * (burst_ - 1)) return false;
  fullAt_[key] = full + refill_;
  return true;
}

std::size_t addressBudget::size() const {
  std::lock_guard lock(mu_);
  return fullAt_.size();
}

}  // namespace qv
