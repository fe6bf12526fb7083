#pragma once
// A budget per remote address for work that anonymous clients can ask for:
// `burst` units at once, then one more every `refill`. The login port spends
// it on new default characters, each of which is a stored record. A ceiling
// for the whole server may stand above it.
#include "task/clock.hpp"
#include "task/refusal_log.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv {

// The default characters one address may have made: 10 at once, then one
// more every 10 s.
inline constexpr std::uint32_t defaultCharacterBurst = 10;
inline constexpr std::chrono::seconds defaultCharacterRefill{10};

// How far an address budget reaches beyond the address's bound unit.
enum class addressNesting {
  // The bound unit only: an IPv4 address, an IPv6 /64.
  single,
  // The networks around it too, each a budget its addresses share: an IPv4
  // /24 and an IPv6 /48 hold ten bound units' worth (burst and refill rate),
  // an IPv6 /56 four. Without them a /48 (65,536 /64s) or a /24 would
  // multiply the budget by its size.
  networks,
};

// One budget for the whole server: `burst` units at once, then one more
// every `refill`. Its refusals are logged under `refusalLine`, a line a
// minute with the count of the rest.
class rateCeiling {
 public:
  rateCeiling(const clock& clk, std::uint32_t burst, nanoseconds refill, std::string refusalLine);
  rateCeiling(const rateCeiling&) = delete;
  rateCeiling& operator=(const rateCeiling&) = delete;

  // Spends one unit: false, spending nothing, when the ceiling is reached.
  bool take();

 private:
  friend class addressBudget;
  // take() without the refusal's log line, which the caller writes once it
  // holds no lock.
  bool spend();
  void logRefusal();

  const clock* clock_;
  const std::uint32_t burst_;
  const nanoseconds refill_;
  const std::string refusalLine_;
  std::mutex mu_;
  steadyTime fullAt_{};
  refusalLog refusals_;
};

class addressBudget {
 public:
  addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill, addressNesting nesting);
  addressBudget(const addressBudget&) = delete;
  addressBudget& operator=(const addressBudget&) = delete;

  // Spends one unit of `address` (canonical IP text) at every level of its
  // nesting, and one of `ceiling` when given: false, spending nothing
  // anywhere, when any of them is used up. The first level is the
  // address's bound unit (addressBoundKey): an IPv6 host holds a whole
  // /64, so its addresses share one budget.
  bool take(const std::string& address, rateCeiling* ceiling = nullptr);
  // The budgets remembered (those not full again), of every level.
  std::size_t size() const;

 private:
  struct level {
    std::string key;
    std::uint32_t share = 1;  // in bound units
  };
  static constexpr std::size_t maxLevels = 3;
  std::size_t levelsOf(const std::string& address, std::array<level, maxLevels>& out) const;

  const clock* clock_;
  const std::uint32_t burst_;
  const nanoseconds refill_;
  const addressNesting nesting_;
  mutable std::mutex mu_;
  // Per budget (a bound unit or a network around it: their keys differ in
  // form), the time at which it is full again; one whose time has passed
  // holds its whole burst and is forgotten.
  std::map<std::string, steadyTime> fullAt_;
  static constexpr std::size_t minimumSweep = 1024;
  std::size_t sweepAt_ = minimumSweep;
};

}  // namespace qv
