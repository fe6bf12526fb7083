// The per-address budget alone: burst, refill, the networks an address's
// budget nests in, the server's ceiling above it, and a table that forgets
// the budgets that are full again.
#include "task/address_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(AddressBudget, ABurstThenOneMorePerRefillAndEachAddressOnItsOwn) {
  manualClock clk;
  addressBudget budget(clk, 3, 10s, addressNesting::networks);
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
    addressBudget budget(clk, 2, 10s, addressNesting::networks);
    EXPECT_TRUE(budget.take(r.first));
    EXPECT_TRUE(budget.take(r.first));
    EXPECT_EQ(budget.take(r.second), !r.shared);
  }
  // Five addresses of one /64 together get one burst, as one address does.
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  int granted = 0;
  for (int i = 0; i < 50; ++i) granted += budget.take(fmt::format("2001:db8:7:7::{:x}", 1 + i % 5)) ? 1 : 0;
  EXPECT_EQ(granted, static_cast<int>(defaultCharacterBurst));
}

TEST(AddressBudget, BudgetsThatAreFullAgainAreForgotten) {
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  // Ten rounds of a thousand new addresses, each of a /24 of its own (two
  // budgets each: the address and its /24) and each round once the last
  // one's budgets are full again: the table holds a few rounds at most.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(budget.take(fmt::format("10.{}.{}.1", round * 4 + i / 250, i % 250)));
    }
    clk.advance(defaultCharacterRefill);
  }
  EXPECT_LT(budget.size(), 8000u);
}

// A take spends at every level of the address's nesting or at none: each
// row spends whole bursts from `spenders` (all granted), then asks once
// from `probe`. Burst 10, so a /24 or /48 holds 100 and a /56 40.
TEST(AddressBudget, NetworksAroundAnAddressShareABudgetOfSeveralAddresses) {
  struct row {
    const char* what;
    std::vector<std::string> spenders;
    std::string probe;
    bool granted;
  };
  const auto many = [](const char* form, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format(fmt::runtime(form), i + 1));
    return out;
  };
  // Ten /64s of 2001:db8:1::/48, each in a /56 of its own.
  const std::vector<std::string> fullSlash48 = many("2001:db8:1:{:x}00::1", 10);
  std::vector<std::string> fiveSlash48s;
  for (int s = 0; s < 5; ++s)
    for (int i = 0; i < 10; ++i) fiveSlash48s.push_back(fmt::format("2001:db8:{:x}:{:x}00::1", s + 1, i + 1));
  const std::vector<std::string> fullSlash24 = many("192.0.2.{}", 10);
  const row rows[] = {
      {"two /64s of one /48 share its ten", fullSlash48, "2001:db8:1:ff00::1", false},
      {"nine /64s leave the /48 one /64's worth", many("2001:db8:1:{:x}00::1", 9), "2001:db8:1:ff00::1", true},
      {"two /48s are independent", fullSlash48, "2001:db8:2::1", true},
      {"the /48s of one /32 are independent", fiveSlash48s, "2001:db8:6::1", true},
      {"two /64s of one /56 share its four", many("2001:db8:1:1{:02x}::1", 4), "2001:db8:1:1ff::1", false},
      {"another /56 of the /48 has its own four", many("2001:db8:1:1{:02x}::1", 4), "2001:db8:1:200::1", true},
      {"two addresses of one /24 share its ten", fullSlash24, "192.0.2.200", false},
      {"two /24s are independent", fullSlash24, "192.0.3.1", true},
      {"a mapped address counts as its IPv4", fullSlash24, "::ffff:192.0.2.200", false},
      {"and the other way round", many("::ffff:192.0.2.{}", 10), "192.0.2.200", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    manualClock clk;
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
    for (const std::string& a : r.spenders) {
      for (std::uint32_t i = 0; i < defaultCharacterBurst; ++i) ASSERT_TRUE(budget.take(a)) << a << " " << i;
    }
    EXPECT_EQ(budget.take(r.probe), r.granted);
  }
}

TEST(AddressBudget, ARefusedTakeSpendsNothingAtAnyLevel) {
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  for (int i = 0; i < 10; ++i) {
    for (std::uint32_t k = 0; k < defaultCharacterBurst; ++k) ASSERT_TRUE(budget.take(fmt::format("10.0.0.{}", i)));
  }
  // The /24 is spent: a fresh address of it asks often and is refused each
  // time, yet keeps its own burst for when the /24 has room again.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(budget.take("10.0.0.99")) << i;
  // The /24 gives one back a tenth of a refill later.
  clk.advance(defaultCharacterRefill / 10);
  EXPECT_TRUE(budget.take("10.0.0.99"));
  EXPECT_FALSE(budget.take("10.0.0.99"));
  clk.advance(defaultCharacterRefill * 10);
  for (std::uint32_t k = 0; k < defaultCharacterBurst; ++k) EXPECT_TRUE(budget.take("10.0.0.99")) << k;
  EXPECT_FALSE(budget.take("10.0.0.99"));
}

TEST(AddressBudget, ASingleLevelBudgetIsTheBoundUnitsAlone) {
  manualClock clk;
  addressBudget budget(clk, 2, 10s, addressNesting::single);
  // Fifty addresses of one /24, fifty /64s of one /56: each its own budget.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(budget.take(fmt::format("10.0.0.{}", i)) && budget.take(fmt::format("10.0.0.{}", i))) << i;
    EXPECT_TRUE(budget.take(fmt::format("2001:db8:0:{:x}::1", i)) && budget.take(fmt::format("2001:db8:0:{:x}::1", i)))
        << i;
  }
  // Text that is no address (chat paces by character number) is one budget.
  EXPECT_TRUE(budget.take("4711") && budget.take("4711"));
  EXPECT_FALSE(budget.take("4711"));
}

TEST(RateCeiling, ABurstThenOneMorePerRefillForTheWholeServer) {
  manualClock clk;
  rateCeiling ceiling(clk, 3, 10s, "ceiling reached");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ceiling.take()) << i;
  EXPECT_FALSE(ceiling.take());
  clk.advance(9s);
  EXPECT_FALSE(ceiling.take());
  clk.advance(1s);
  EXPECT_TRUE(ceiling.take());
  EXPECT_FALSE(ceiling.take());
  clk.advance(1h);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ceiling.take()) << i;
  EXPECT_FALSE(ceiling.take());
}

// Above an address budget the ceiling is one more level: a take refused by
// either spends at neither.
TEST(RateCeiling, AboveAnAddressBudgetARefusalOfEitherSpendsNeither) {
  manualClock clk;
  rateCeiling ceiling(clk, 1, 10s, "ceiling reached");
  addressBudget budget(clk, 2, 1h, addressNesting::networks);
  EXPECT_TRUE(budget.take("10.0.0.1", &ceiling));
  // The ceiling is spent: other addresses are refused and keep their budget.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget.take("10.0.0.2", &ceiling)) << i;
  EXPECT_FALSE(budget.take("2001:db8::1", &ceiling));
  clk.advance(10s);
  EXPECT_TRUE(budget.take("10.0.0.2", &ceiling));
  clk.advance(10s);
  EXPECT_TRUE(budget.take("10.0.0.2", &ceiling));
  // Now the address is spent (its refill is an hour): refused without
  // touching the ceiling, which another address still finds.
  clk.advance(10s);
  EXPECT_FALSE(budget.take("10.0.0.2", &ceiling));
  EXPECT_TRUE(budget.take("10.0.0.1", &ceiling));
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
