// The server's ceilings on new characters, at their real figures: over a day
// the two together never make more than the reserve of ids that the reclaim
// keeps, and each still gives back about an hour's worth each hour.
#include "database/passwordless_pace.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

TEST(PasswordlessPace, TheBurstsAndADayOfRefillsOfBothCeilingsFitInTheReserve) {
  struct row {
    const char* what;
    std::function<std::shared_ptr<rateCeiling>(const clock&)> make;
    std::uint32_t burst;
    std::uint32_t perHour;
  };
  const row rows[] = {
      {"without a password", passwordlessCharacterCeiling, passwordlessCharacterBurst, passwordlessCharactersPerHour},
      {"named", namedCharacterCeiling, namedCharacterBurst, namedCharactersPerHour},
  };
  std::int64_t day = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    manualClock clk;
    const auto ceiling = r.make(clk);
    const auto drain = [&] {
      std::uint32_t n = 0;
      while (ceiling->take()) ++n;
      return n;
    };
    EXPECT_EQ(drain(), r.burst);
    day += r.burst;
    for (int hour = 1; hour <= passwordlessReclaimMinimumAbsence.count(); ++hour) {
      clk.advance(std::chrono::hours(1));
      const std::uint32_t made = drain();
      // The refill is rounded up, so an hour may give one unit less.
      EXPECT_GE(made, r.perHour - 1) << hour;
      EXPECT_LE(made, r.perHour) << hour;
      day += made;
    }
  }
  EXPECT_LE(day, passwordlessIDReserve);
}

// Named characters have a ceiling of their own, and each spends
// namedCharacterUnits of the one budget per network that every new
// character spends.
TEST(PasswordlessPace, NamedCharactersStopAtTheirCeilingAndSpendTheNetworksBudget) {
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  const auto named = namedCharacterCeiling(clk);
  const auto passwordless = passwordlessCharacterCeiling(clk);
  // One address: two named characters spend its ten units; the refills are
  // held for the third, which waits for them, not taken by a visitor.
  static_assert(namedCharacterUnits == 5);
  EXPECT_TRUE(takeNamedCharacter(&budget, named.get(), "192.0.2.1"));
  EXPECT_TRUE(takeNamedCharacter(&budget, named.get(), "192.0.2.1"));
  EXPECT_FALSE(takeNamedCharacter(&budget, named.get(), "192.0.2.1"));
  EXPECT_FALSE(budget.take("192.0.2.1", passwordless.get()));
  clk.advance(defaultCharacterRefill);
  EXPECT_FALSE(takeNamedCharacter(&budget, named.get(), "192.0.2.1"));
  EXPECT_FALSE(budget.take("192.0.2.1", passwordless.get()));
  clk.advance(defaultCharacterRefill * (namedCharacterUnits - 1));
  EXPECT_TRUE(takeNamedCharacter(&budget, named.get(), "192.0.2.1"));
  clk.advance(namedCharacterRefill);
  // Many networks, each new to the ceiling (full again after those two
  // minutes): its whole burst and no more, then its rate.
  std::uint32_t made = 0;
  for (std::uint32_t n = 0; n < 2 * namedCharacterBurst; ++n)
    made += takeNamedCharacter(&budget, named.get(), fmt::format("{}.{}.0.1", 11 + n / 256, n % 256)) ? 1 : 0;
  EXPECT_EQ(made, namedCharacterBurst);
  clk.advance(namedCharacterRefill);
  EXPECT_TRUE(takeNamedCharacter(&budget, named.get(), "20.0.0.1"));
  EXPECT_FALSE(takeNamedCharacter(&budget, named.get(), "20.1.0.1"));
  // Without a budget the ceiling still holds.
  EXPECT_FALSE(takeNamedCharacter(nullptr, named.get(), "20.2.0.1"));
}

}  // namespace
}  // namespace qv
