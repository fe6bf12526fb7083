// The per-address budget alone: burst, refill, and a table that forgets the
// addresses whose budget is full again.
#include "task/address_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(AddressBudget, ABurstThenOneMorePerRefillAndEachAddressOnItsOwn) {
  manualClock clk;
  addressBudget budget(clk, 3, 10s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take("10.0.0.1")) << i;
  EXPECT_FALSE(budget.take("10.0.0.1"));
  EXPECT_TRUE(budget.take("10.0.0.2"));
  clk.advance(9s);
  EXPECT_FALSE(budget.take("10.0.0.1"));
  clk.advance(1s);
  EXPECT_TRUE(budget.take("10.0.0.1"));
  EXPECT_FALSE(budget.take("10.0.0.1"));
  // A long pause gives back the whole burst, never more.
  clk.advance(1h);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take("10.0.0.1")) << i;
  EXPECT_FALSE(budget.take("10.0.0.1"));
}

// One host must not take more budgets by changing its address: an IPv6
// host holds a whole /64, so the budget is the /64's; an IPv4 address
// (mapped into IPv6 too) is its own.
TEST(AddressBudget, AnIPv6SlashSixtyFourIsOneBudgetAndEachIPv4AddressItsOwn) {
  struct row {
    const char* first;
    const char* second;
    bool shared;
  };
  const row rows[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::2", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db8:2:2::1", false},
      {"::1", "::2", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.8", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(fmt::format("{} then {}", r.first, r.second));
    manualClock clk;
    addressBudget budget(clk, 2, 10s);
    EXPECT_TRUE(budget.take(r.first));
    EXPECT_TRUE(budget.take(r.first));
    EXPECT_EQ(budget.take(r.second), !r.shared);
  }
  // Five addresses of one /64 together get one burst, as one address does.
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill);
  int granted = 0;
  for (int i = 0; i < 50; ++i) granted += budget.take(fmt::format("2001:db8:7:7::{:x}", 1 + i % 5)) ? 1 : 0;
  EXPECT_EQ(granted, static_cast<int>(defaultCharacterBurst));
}

TEST(AddressBudget, AddressesWhoseBudgetIsFullAgainAreForgotten) {
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill);
  // Ten rounds of a thousand new addresses, each round once the last one's
  // budgets are full again: the table holds a few rounds at most, not all.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(
          budget.take("10." + std::to_string(round) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    }
    clk.advance(defaultCharacterRefill);
  }
  EXPECT_LT(budget.size(), 4000u);
}

TEST(RefusalLog, OneLineAMinutePerAddressBlockAndKindWithTheCountOfTheRest) {
  manualClock clk;
  refusalLog log(clk, 60s);
  const std::string spent = "Connection on port 7500: too many new characters from this address; try again later";
  const std::string busy = "Connection on port 7500: login server busy; try again later";
  EXPECT_EQ(log.note("10.0.0.1", spent), spent);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(log.note("10.0.0.1", spent), std::nullopt) << i;
  // Another address of the same /24 is only counted; another kind, or
  // another block, is a line of its own.
  EXPECT_EQ(log.note("10.0.0.2", spent), std::nullopt);
  EXPECT_EQ(log.note("10.0.0.1", busy), busy);
  EXPECT_EQ(log.note("10.0.1.1", spent), spent);
  // Every address of an IPv6 /48 is one block: a line, then counts.
  EXPECT_EQ(log.note("2001:db8:1:2::1", spent), spent);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(log.note(fmt::format("2001:db8:1:{:x}::7", i), spent), std::nullopt) << i;
  clk.advance(59s);
  EXPECT_EQ(log.note("10.0.0.1", spent), std::nullopt);
  clk.advance(1s);
  EXPECT_EQ(log.note("10.0.0.77", spent), spent + " (502 more from 10.0.0.0/24 since the last such line)");
  EXPECT_EQ(log.note("10.0.0.1", spent), std::nullopt);
  // After a quiet window the next one is logged plain.
  clk.advance(2min);
  EXPECT_EQ(log.note("10.0.1.2", spent), spent);
  EXPECT_EQ(log.note("2001:db8:1:ffff::1", spent), spent + " (100 more from 2001:db8:1::/48 since the last such line)");
}

}  // namespace
}  // namespace qv
