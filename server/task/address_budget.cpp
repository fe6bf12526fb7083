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

bool rateCeiling::spend(const std::string& site, nanoseconds* wait) {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  const steadyTime full = std::max(fullAt_, now);
  const bool tracked = keptForNew_ > 0 && !site.empty();
  bool isNew = true;
  if (tracked) {
    const auto it = lastGrant_.find(site);
    isNew = it == lastGrant_.end() || it->second + ceilingQuietSpell <= now;
  }
  const std::uint32_t open = isNew ? burst_ : burst_ - keptForNew_;
  if (!hasRoom(full, now, open, refill_)) {
    if (wait) *wait = full - now - refill_ * (open - 1);
    return false;
  }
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

void rateCeiling::giveBack() {
  std::lock_guard lock(mu_);
  fullAt_ -= refill_;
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

addressBudget::addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill, addressNesting nesting,
                             std::vector<siteAllowance> sites)
    : clock_(&clk),
      burst_(std::max<std::uint32_t>(burst, 1)),
      refill_(refill),
      nesting_(nesting),
      sites_(std::move(sites)) {}

std::size_t addressBudget::levelsOf(const std::string& address, std::array<level, maxLevels>& out) const {
  std::size_t n = 0;
  for (const siteAllowance& site : sites_) {
    if (addressInNetwork(address, site.network)) {
      out[n++] = {"site " + site.network.text, site.addresses};
      return n;
    }
  }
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

bool addressBudget::take(const std::string& address, rateCeiling* ceiling, std::uint32_t units, budgetRefusal* why) {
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
    std::erase_if(held_, [now](const auto& e) { return e.second.until <= now; });
    sweepAt_ = std::max(minimumSweep, 2 * fullAt_.size());
  }
  // Every level is checked before any is spent, so that a take refused by
  // one costs none of them.
  std::array<steadyTime, maxLevels> full;
  nanoseconds wait{};
  bool room = true;
  std::array<bool, maxLevels> short_{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = fullAt_.find(levels[i].key);
    full[i] = it == fullAt_.end() ? now : std::max(it->second, now);
    // A smaller take leaves the units a waiting larger one is owed.
    std::uint32_t kept = 0;
    if (const auto h = held_.find(levels[i].key); h != held_.end()) {
      if (h->second.until <= now) held_.erase(h);
      else if (units < h->second.units) kept = h->second.units;
    }
    const std::uint32_t burst = burst_ * levels[i].share;
    const nanoseconds step = refill_ / levels[i].share;
    short_[i] = !hasRoom(full[i], now, burst, step, units);
    if (!short_[i] && hasRoom(full[i], now, burst, step, units + kept)) continue;
    room = false;
    if (units + kept <= burst) wait = std::max(wait, full[i] - now - step * (burst - units - kept));
  }
  if (!room) {
    if (units > 1) {
      // The refills of the levels short of room go to this take, the first
      // of its size to wait, until a few minutes after they are due.
      for (std::size_t i = 0; i < count; ++i) {
        // A take larger than a burst never has room: nothing is held for it.
        if (!short_[i] || units > burst_ * levels[i].share) continue;
        hold& h = held_[levels[i].key];
        const steadyTime until = now + wait + heldUnitsGrace;
        if (h.until <= now || h.units < units) h = {units, until};
        else h.until = std::max(h.until, until);
      }
    }
    if (why) *why = {false, wait};
    return false;
  }
  nanoseconds ceilingWait{};
  const bool granted = !ceiling || ceiling->spend(site, &ceilingWait);
  // A refusal by the ceiling costs one unit, whatever the take's size.
  const std::uint32_t spent = granted ? units : 1;
  for (std::size_t i = 0; i < count; ++i) {
    fullAt_[levels[i].key] = full[i] + refill_ / levels[i].share * spent;
    if (!granted) continue;
    if (const auto h = held_.find(levels[i].key); h != held_.end() && units >= h->second.units) held_.erase(h);
  }
  if (!granted) {
    lock.unlock();
    if (why) *why = {true, ceilingWait};
    ceiling->logRefusal();
  }
  return granted;
}

void addressBudget::giveBack(const std::string& address, rateCeiling* ceiling, std::uint32_t units) {
  std::array<level, maxLevels> levels;
  const std::size_t count = levelsOf(address, levels);
  const steadyTime now = clock_->now();
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < count; ++i) {
      const auto it = fullAt_.find(levels[i].key);
      if (it == fullAt_.end()) continue;
      it->second -= refill_ / levels[i].share * units;
      if (it->second <= now) fullAt_.erase(it);
    }
  }
  if (ceiling) ceiling->giveBack();
}

std::size_t addressBudget::size() const {
  std::lock_guard lock(mu_);
  return fullAt_.size();
}

bool budgetCharge::take(budgetRefusal* why) {
  if (taken_) return true;
  if (budget_) {
    taken_ = budget_->take(address_, ceiling_, units_, why);
  } else {
    taken_ = !ceiling_ || ceiling_->take();
    if (!taken_ && why) *why = {true, {}};
  }
  return taken_;
}

void budgetCharge::giveBack() {
  if (!taken_) return;
  taken_ = false;
  if (budget_) {
    budget_->giveBack(address_, ceiling_, units_);
  } else if (ceiling_) {
    ceiling_->giveBack();
  }
}

std::string newCharacterWait(const budgetRefusal& why) {
  const auto minutes = std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::minutes>(std::max(why.wait, nanoseconds::zero())).count());
  return fmt::format("about {} minute{}", minutes, minutes == 1 ? "" : "s");
}

std::string newCharacterRefusalText(const budgetRefusal& why) {
  if (why.ceiling)
    return fmt::format("The server makes no more new characters for now; try again in {}.", newCharacterWait(why));
  return fmt::format("Too many new characters from this address; try again in {}.", newCharacterWait(why));
}

result<std::vector<siteAllowance>> parseSiteAllowances(std::string_view text) {
  std::vector<siteAllowance> sites;
  for (bool more = !text.empty(); more;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view{};
    const std::size_t eq = entry.find('=');
    const auto network = parseAddressNetwork(entry.substr(0, eq));
    std::uint32_t addresses = 0;
    bool number = eq != std::string_view::npos && eq + 1 < entry.size() && entry[eq + 1] != '0';
    for (const char c : number ? entry.substr(eq + 1) : std::string_view{}) {
      if (c < '0' || c > '9' || addresses > siteAllowanceMost) {
        number = false;
        break;
      }
      addresses = addresses * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!network || !number || addresses > siteAllowanceMost) {
      return fail(errorf("\"{}\" is not a network and its addresses' worth, like 192.0.2.0/24=20 (1 to {})", entry,
                         siteAllowanceMost));
    }
    sites.push_back({*network, addresses});
  }
  return sites;
}

}  // namespace qv
