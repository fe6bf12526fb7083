#include "task/address_budget.hpp"

#include "task/address_block.hpp"
#include "task/log.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qv {

namespace {

// Whether a budget of `burst` units refilling one every `refill`, full at
// `full` (not before now), has `units` left.
bool hasRoom(steadyTime full, steadyTime now, std::uint32_t burst, nanoseconds refill, std::uint32_t units = 1) {
  // Spending a unit moves the full time one refill later; the budget is
  // used up when that would put it more than a whole burst ahead.
  return units <= burst && full - now <= refill * (burst - units);
}

constexpr std::size_t minimumCeilingSweep = 1024;

}  // namespace

rateCeiling::rateCeiling(const clock& clk, std::uint32_t burst, nanoseconds refill, std::string refusalLine,
                         std::uint32_t keptForNew)
    : clock_(&clk),
      burst_(std::max<std::uint32_t>(burst, 1)),
      keptForNew_(std::min(keptForNew, burst_ - 1)),
      refill_(refill),
      refusalLine_(std::move(refusalLine)),
      refusals_(clk, refusalLogWindow) {}

bool rateCeiling::spend(const std::string& site) {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  const steadyTime full = std::max(fullAt_, now);
  const bool tracked = keptForNew_ > 0 && !site.empty();
  bool isNew = true;
  if (tracked) {
    const auto it = lastGrant_.find(site);
    isNew = it == lastGrant_.end() || it->second + ceilingQuietSpell <= now;
  }
  if (!hasRoom(full, now, isNew ? burst_ : burst_ - keptForNew_, refill_)) return false;
  fullAt_ = full + refill_;
  if (tracked) {
    // Swept whenever the table has doubled since the last sweep: amortised
    // constant work a grant.
    if (lastGrant_.size() >= sweepAt_) {
      std::erase_if(lastGrant_, [now](const auto& e) { return e.second + ceilingQuietSpell <= now; });
      sweepAt_ = std::max(minimumCeilingSweep, 2 * lastGrant_.size());
    }
    lastGrant_[site] = now;
  }
  return true;
}

void rateCeiling::logRefusal() {
  // One block for every address: a line a minute however many ask.
  if (auto line = refusals_.note("the whole server", refusalLine_)) logLine(*line);
}

bool rateCeiling::take() {
  if (spend({})) return true;
  logRefusal();
  return false;
}

std::size_t rateCeiling::size() const {
  std::lock_guard lock(mu_);
  return lastGrant_.size();
}

addressBudget::addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill, addressNesting nesting)
    : clock_(&clk), burst_(std::max<std::uint32_t>(burst, 1)), refill_(refill), nesting_(nesting) {}

std::size_t addressBudget::levelsOf(const std::string& address, std::array<level, maxLevels>& out) const {
  std::size_t n = 0;
  out[n++] = {addressBoundKey(address), 1};
  if (nesting_ == addressNesting::single) return n;
  // Text that is no address is its own block at every level: one budget.
  for (level l : {level{addressHouseholdBlock(address), addressHouseholdShare},
                  level{addressSiteBlock(address), addressSiteShare},
                  level{addressProviderBlock(address), addressProviderShare}}) {
    if (!l.key.empty() && l.key != out[0].key) out[n++] = std::move(l);
  }
  return n;
}

bool addressBudget::take(const std::string& address, rateCeiling* ceiling, std::uint32_t units) {
  std::array<level, maxLevels> levels;
  const std::size_t count = levelsOf(address, levels);
  const std::string site = ceiling ? addressSiteBlock(address) : std::string();
  const steadyTime now = clock_->now();
  std::unique_lock lock(mu_);
  // The table holds only the budgets spent in the last burst × refill:
  // full ones are swept out whenever it has doubled since the last sweep,
  // so a take costs amortised constant work.
  if (fullAt_.size() >= sweepAt_) {
    std::erase_if(fullAt_, [now](const auto& e) { return e.second <= now; });
    sweepAt_ = std::max(minimumSweep, 2 * fullAt_.size());
  }
  // Every level is checked before any is spent, so that a take refused by
  // one costs none of them.
  std::array<steadyTime, maxLevels> full;
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = fullAt_.find(levels[i].key);
    full[i] = it == fullAt_.end() ? now : std::max(it->second, now);
    if (!hasRoom(full[i], now, burst_ * levels[i].share, refill_ / levels[i].share, units)) return false;
  }
  const bool granted = !ceiling || ceiling->spend(site);
  for (std::size_t i = 0; i < count; ++i) fullAt_[levels[i].key] = full[i] + refill_ / levels[i].share * units;
  if (!granted) {
    lock.unlock();
    ceiling->logRefusal();
  }
  return granted;
}

std::size_t addressBudget::size() const {
  std::lock_guard lock(mu_);
  return fullAt_.size();
}

}  // namespace qv
