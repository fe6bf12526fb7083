// The per-address budget alone: burst, refill, the networks an address's
// budget nests in, the server's ceiling above it, and a table that forgets
// the budgets that are full again.
#include "task/address_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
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
  // Ten rounds of a thousand new addresses, each of a /16 of its own (three
  // budgets each: the address, its /24 and its /16) and each round once the
  // last one's budgets are full again: the table holds a few rounds at most.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const int n = round * 1000 + i;
      ASSERT_TRUE(budget.take(fmt::format("{}.{}.7.1", n / 256 + 1, n % 256)));
    }
    clk.advance(defaultCharacterRefill);
  }
  EXPECT_LT(budget.size(), 12000u);
}

// A take spends at every level of the address's nesting or at none: each
// row spends whole bursts from `spenders` (all granted), then asks once
// from `probe`. Burst 10, so a /56 holds 20, a /24 or /48 40, a /16 or /32
// 60. With `ceiling`, every take goes through a server-wide ceiling of that
// burst, a quarter of it kept for networks new to it.
TEST(AddressBudget, NetworksAroundAnAddressShareABudgetOfSeveralAddresses) {
  static_assert(defaultCharacterBurst == 10 && addressHouseholdShare == 2 && addressSiteShare == 4 &&
                addressProviderShare == 6);
  struct row {
    const char* what;
    std::vector<std::string> spenders;
    std::string probe;
    bool granted;
    std::uint32_t ceiling = 0;
  };
  const auto many = [](const char* form, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format(fmt::runtime(form), i + 1));
    return out;
  };
  const auto both = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Four /64s of 2001:db8:1::/48, each in a /56 of its own.
  const std::vector<std::string> fullSlash48 = many("2001:db8:1:{:x}00::1", 4);
  const std::vector<std::string> fullSlash24 = many("192.0.2.{}", 4);
  const row rows[] = {
      {"two /64s of one /48 share its four", fullSlash48, "2001:db8:1:ff00::1", false},
      {"three /64s leave the /48 one /64's worth", many("2001:db8:1:{:x}00::1", 3), "2001:db8:1:ff00::1", true},
      {"two /48s of one /32 have their own", fullSlash48, "2001:db8:2::1", true},
      {"a second /48 of one /32 past the /32's share", both(fullSlash48, many("2001:db8:2:{:x}00::1", 2)),
       "2001:db8:3::1", false},
      {"another /32 has its own", both(fullSlash48, many("2001:db8:2:{:x}00::1", 2)), "2001:db9:3::1", true},
      {"two /64s of one /56 share its two", many("2001:db8:1:1{:02x}::1", 2), "2001:db8:1:1ff::1", false},
      {"another /56 of the /48 has its own two", many("2001:db8:1:1{:02x}::1", 2), "2001:db8:1:200::1", true},
      {"two addresses of one /24 share its four", fullSlash24, "192.0.2.200", false},
      {"two /24s of one /16 have their own", fullSlash24, "192.0.3.1", true},
      {"a second /24 of one /16 past the /16's share", both(fullSlash24, many("192.0.3.{}", 2)), "192.0.4.1", false},
      {"another /16 has its own", both(fullSlash24, many("192.0.3.{}", 2)), "192.1.4.1", true},
      {"a mapped address counts as its IPv4", fullSlash24, "::ffff:192.0.2.200", false},
      {"and the other way round", many("::ffff:192.0.2.{}", 4), "192.0.2.200", false},
      // The ceiling of 40 keeps 10 for new networks: 30 spent from one /24
      // leave those 10 to other /24s only.
      {"a new /24 finds the part kept for new networks", many("192.0.2.{}", 3), "198.51.100.1", true, 40},
      {"one that took lately does not", many("192.0.2.{}", 3), "192.0.2.99", false, 40},
      {"nor does one of the /48s that took", many("2001:db8:1:{:x}00::1", 3), "2001:db8:1:ff00::1", false, 40},
      {"a new /48 of the same /32 does", many("2001:db8:1:{:x}00::1", 3), "2001:db8:2::1", true, 40},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    manualClock clk;
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
    std::optional<rateCeiling> ceiling;
    if (r.ceiling) ceiling.emplace(clk, r.ceiling, defaultCharacterRefill, "ceiling", r.ceiling / 4);
    rateCeiling* const c = ceiling ? &*ceiling : nullptr;
    for (const std::string& a : r.spenders) {
      for (std::uint32_t i = 0; i < defaultCharacterBurst; ++i) ASSERT_TRUE(budget.take(a, c)) << a << " " << i;
    }
    EXPECT_EQ(budget.take(r.probe, c), r.granted);
  }
}

TEST(AddressBudget, ARefusedTakeSpendsNothingAtAnyLevel) {
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  for (int i = 0; i < static_cast<int>(addressSiteShare); ++i) {
    for (std::uint32_t k = 0; k < defaultCharacterBurst; ++k) ASSERT_TRUE(budget.take(fmt::format("10.0.0.{}", i)));
  }
  // The /24 is spent: a fresh address of it asks often and is refused each
  // time, yet keeps its own burst for when the /24 has room again.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(budget.take("10.0.0.99")) << i;
  // The /24 gives one back a quarter of a refill later.
  clk.advance(defaultCharacterRefill / addressSiteShare);
  EXPECT_TRUE(budget.take("10.0.0.99"));
  EXPECT_FALSE(budget.take("10.0.0.99"));
  clk.advance(defaultCharacterRefill * defaultCharacterBurst);
  for (std::uint32_t k = 0; k < defaultCharacterBurst; ++k) EXPECT_TRUE(budget.take("10.0.0.99")) << k;
  EXPECT_FALSE(budget.take("10.0.0.99"));
}

// A named character spends several units at every level at once, or none.
TEST(AddressBudget, ATakeOfSeveralUnitsNeedsThemAllAtEveryLevel) {
  manualClock clk;
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  EXPECT_TRUE(budget.take("10.0.0.1", nullptr, 4));
  EXPECT_TRUE(budget.take("10.0.0.1", nullptr, 4));
  EXPECT_FALSE(budget.take("10.0.0.1", nullptr, 4));
  EXPECT_TRUE(budget.take("10.0.0.1", nullptr, 2));
  EXPECT_FALSE(budget.take("10.0.0.1"));
  // Eight of the /24's forty spent by the next address leave it 22: the
  // third address's ten in one take still fit, the fourth's do not.
  EXPECT_TRUE(budget.take("10.0.0.2", nullptr, 8));
  EXPECT_TRUE(budget.take("10.0.0.3", nullptr, 10));
  EXPECT_TRUE(budget.take("10.0.0.4", nullptr, 10));
  EXPECT_FALSE(budget.take("10.0.0.5", nullptr, 3));
  EXPECT_TRUE(budget.take("10.0.0.5", nullptr, 2));
  // More than a burst is never granted.
  EXPECT_FALSE(budget.take("10.9.0.1", nullptr, defaultCharacterBurst + 1));
  EXPECT_TRUE(budget.take("10.9.0.1", nullptr, defaultCharacterBurst));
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

// Above an address budget the ceiling is one more level. A take its
// network refuses spends no ceiling; one the ceiling refuses still spends its
// network's budget, so that asking again and again while the server is at
// its ceiling wins nothing.
TEST(RateCeiling, AboveAnAddressBudgetARefusalByTheCeilingStillChargesTheNetwork) {
  manualClock clk;
  rateCeiling ceiling(clk, 1, 10s, "ceiling reached");
  addressBudget budget(clk, 3, 1h, addressNesting::networks);
  EXPECT_TRUE(budget.take("10.0.0.1", &ceiling));
  // The ceiling is spent: other addresses are refused, and charged.
  EXPECT_FALSE(budget.take("10.0.0.2", &ceiling));
  EXPECT_FALSE(budget.take("10.0.0.2", &ceiling));
  EXPECT_FALSE(budget.take("2001:db8::1", &ceiling));
  clk.advance(10s);
  EXPECT_TRUE(budget.take("10.0.0.2", &ceiling));
  // Now the address is spent (its refill is an hour): refused without
  // touching the ceiling, which another address still finds.
  clk.advance(10s);
  EXPECT_FALSE(budget.take("10.0.0.2", &ceiling));
  EXPECT_TRUE(budget.take("10.0.0.3", &ceiling));
  // Asking often from a network against a spent ceiling spends the network:
  // its /24 (share 4: twelve) is spent by the time the ceiling has room.
  for (int i = 0; i < 20; ++i) (void)budget.take(fmt::format("10.0.1.{}", i), &ceiling);
  clk.advance(1min);
  EXPECT_FALSE(budget.take("10.0.1.99", &ceiling));
  EXPECT_TRUE(budget.take("10.0.2.1", &ceiling));
}

// A part of the ceiling is kept for networks new to it: while the networks
// that took lately spend the rest, a network that took nothing for an hour
// still finds room, once; refused, it stays new.
TEST(RateCeiling, APartIsKeptForNetworksThatTookNothingForAnHour) {
  manualClock clk;
  rateCeiling ceiling(clk, 8, 1min, "ceiling reached", 2);
  addressBudget budget(clk, 100, 1s, addressNesting::networks);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(budget.take("10.1.0.1", &ceiling)) << i;
  EXPECT_FALSE(budget.take("10.1.0.1", &ceiling));
  EXPECT_FALSE(budget.take("10.1.0.2", &ceiling));  // the same /24
  EXPECT_TRUE(budget.take("10.2.0.1", &ceiling));
  EXPECT_FALSE(budget.take("10.2.0.1", &ceiling));
  EXPECT_TRUE(budget.take("2001:db8:1::1", &ceiling));
  EXPECT_FALSE(budget.take("2001:db8:2::1", &ceiling));  // nothing is left
  // What comes back goes to a new network first.
  clk.advance(1min);
  EXPECT_FALSE(budget.take("10.1.0.1", &ceiling));
  EXPECT_TRUE(budget.take("2001:db8:2::1", &ceiling));
  // An hour after its last grant a network is new again.
  clk.advance(58min);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(budget.take("10.3.0.1", &ceiling)) << i;
  EXPECT_FALSE(budget.take("10.2.0.1", &ceiling));
  clk.advance(1min);
  EXPECT_TRUE(budget.take("10.3.0.1", &ceiling));
  EXPECT_FALSE(budget.take("10.3.0.1", &ceiling));
  EXPECT_TRUE(budget.take("10.2.0.1", &ceiling));
  // A taker of no network may spend the part kept.
  clk.advance(1min);
  EXPECT_TRUE(ceiling.take());
}

TEST(RateCeiling, TheNetworksThatTookAreForgottenAnHourLater) {
  manualClock clk;
  rateCeiling ceiling(clk, 1000, 1ms, "ceiling reached", 250);
  addressBudget budget(clk, 10, 1s, addressNesting::networks);
  // Ten hours of a thousand new /24s each: the ceiling remembers a few
  // hours' worth at most.
  for (int hour = 0; hour < 10; ++hour) {
    for (int i = 0; i < 1000; ++i) {
      const int n = hour * 1000 + i;
      ASSERT_TRUE(budget.take(fmt::format("{}.{}.7.1", n / 256 + 1, n % 256), &ceiling)) << n;
    }
    clk.advance(1h);
  }
  EXPECT_LT(ceiling.size(), 4000u);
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
