#include "task/address_budget.hpp"

#include "task/address_block.hpp"
#include "task/log.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv {

namespace {

// The networks' shares, in bound units. A /24 or a /48 is one site (a
// household's router, a company, a small provider's customers) and gets ten
// addresses' worth. A /56 is what one household is usually given: four lets
// its few people and machines make their characters without waiting, yet one
// household still spends less than half of its /48's share, so the others
// there keep some.
constexpr std::uint32_t siteShare = 10;
constexpr std::uint32_t householdShare = 4;

// Whether a budget of `burst` units refilling one every `refill`, full at
// `full` (not before now), has a unit left.
bool hasRoom(steadyTime full, steadyTime now, std::uint32_t burst, nanoseconds refill) {
  // Spending one unit moves the full time one refill later; the budget is
  // used up when that would put it more than a whole burst ahead.
  return full - now <= refill * (burst - 1);
}

}  // namespace

rateCeiling::rateCeiling(const clock& clk, std::uint32_t burst, nanoseconds refill, std::string refusalLine)
    : clock_(&clk),
      burst_(std::max<std::uint32_t>(burst, 1)),
      refill_(refill),
      refusalLine_(std::move(refusalLine)),
      refusals_(clk, refusalLogWindow) {}

bool rateCeiling::spend() {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  const steadyTime full = std::max(fullAt_, now);
  if (!hasRoom(full, now, burst_, refill_)) return false;
  fullAt_ = full + refill_;
  return true;
}

void rateCeiling::logRefusal() {
  // One block for every address: a line a minute however many ask.
  if (auto line = refusals_.note("the whole server", refusalLine_)) logLine(*line);
}

bool rateCeiling::take() {
  if (spend()) return true;
  logRefusal();
  return false;
}

addressBudget::addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill, addressNesting nesting)
    : clock_(&clk), burst_(std::max<std::uint32_t>(burst, 1)), refill_(refill), nesting_(nesting) {}

std::size_t addressBudget::levelsOf(const std::string& address, std::array<level, maxLevels>& out) const {
  std::size_t n = 0;
  out[n++] = {addressBoundKey(address), 1};
  if (nesting_ == addressNesting::single) return n;
  // Text that is no address is its own block at every level: one budget.
  for (level l : {level{addressHouseholdBlock(address), householdShare}, level{addressSiteBlock(address), siteShare}}) {
    if (!l.key.empty() && l.key != out[0].key) out[n++] = std::move(l);
  }
  return n;
}

bool addressBudget::take(const std::string& address, rateCeiling* ceiling) {
  std::array<level, maxLevels> levels;
  const std::size_t count = levelsOf(address, levels);
  const steadyTime now = clock_->now();
  std::unique_lock lock(mu_);
  // The table holds only the budgets spent in the last burst × refill:
  // full ones are swept out whenever it has doubled since the last sweep,
  // so a take costs amortised constant work.
  if (fullAt_.size() >= sweepAt_) {
    std::erase_if(fullAt_, [now](const auto& e) { return e.second <= now; });
    sweepAt_ = std::max(minimumSweep, 2 * fullAt_.size());
  }
  // Every level is checked before any is spent, so that a refused take
  // costs none of them.
  std::array<steadyTime, maxLevels> full;
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = fullAt_.find(levels[i].key);
    full[i] = it == fullAt_.end() ? now : std::max(it->second, now);
    if (!hasRoom(full[i], now, burst_ * levels[i].share, refill_ / levels[i].share)) return false;
  }
  if (ceiling && !ceiling->spend()) {
    lock.unlock();
    ceiling->logRefusal();
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) fullAt_[levels[i].key] = full[i] + refill_ / levels[i].share;
  return true;
}

std::size_t addressBudget::size() const {
  std::lock_guard lock(mu_);
  return fullAt_.size();
}

}  // namespace qv
