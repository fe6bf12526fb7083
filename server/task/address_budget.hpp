#pragma once
// A budget per remote address for work that anonymous clients can ask for:
// `burst` units at once, then one more every `refill`. The login port spends
// it on new default characters, each of which is a stored record.
#include "task/clock.hpp"
#include "task/refusal_log.hpp"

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

class addressBudget {
 public:
  addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill);
  addressBudget(const addressBudget&) = delete;
  addressBudget& operator=(const addressBudget&) = delete;

  // Spends one unit of `address` (canonical IP text): false, spending
  // nothing, when its budget is used up. The budget is the address's bound
  // unit (addressBoundKey): an IPv6 host holds a whole /64, so its
  // addresses share one budget.
  bool take(const std::string& address);
  // The bound units remembered (those whose budget is not full again).
  std::size_t size() const;

 private:
  const clock* clock_;
  const std::uint32_t burst_;
  const nanoseconds refill_;
  mutable std::mutex mu_;
  // Per bound unit, the time at which its budget is full again; one
  // whose time has passed holds the whole burst and is forgotten.
  std::map<std::string, steadyTime> fullAt_;
  static constexpr std::size_t minimumSweep = 1024;
  std::size_t sweepAt_ = minimumSweep;
};

}  // namespace qv
