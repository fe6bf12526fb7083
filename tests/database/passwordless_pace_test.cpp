// The server's ceiling on characters without a password, at its real
// figures: over a day it never makes more than the reserve of ids that the
// reclaim keeps, and it still gives back about an hour's worth each hour.
#include "database/passwordless_pace.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PasswordlessPace, ABurstAndADayOfRefillsFitInTheReserve) {
  manualClock clk;
  const auto ceiling = passwordlessCharacterCeiling(clk);
  const auto drain = [&] {
    std::uint32_t n = 0;
    while (ceiling->take()) ++n;
    return n;
  };
  EXPECT_EQ(drain(), passwordlessCharacterBurst);
  std::uint32_t day = passwordlessCharacterBurst;
  for (int hour = 1; hour <= passwordlessReclaimMinimumAbsence.count(); ++hour) {
    clk.advance(std::chrono::hours(1));
    const std::uint32_t made = drain();
    // The refill is rounded up, so an hour may give one unit less.
    EXPECT_GE(made, passwordlessCharactersPerHour - 1) << hour;
    EXPECT_LE(made, passwordlessCharactersPerHour) << hour;
    day += made;
  }
  EXPECT_LE(day, passwordlessIDReserve);
}

}  // namespace
}  // namespace qv
