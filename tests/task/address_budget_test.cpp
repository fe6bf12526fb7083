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

// What a named character costs (database/passwordless_pace.hpp).
constexpr std::uint32_t namedCharacterUnitsForTest = 5;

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
  EXPECT_TRUE(budget.take("10.0.0.1", nullptr, 2));
  EXPECT_FALSE(budget.take("10.0.0.1", nullptr, 4));
  EXPECT_FALSE(budget.take("10.0.0.1"));
  // Eight of the /24's forty spent by the next address leave it 22: the
  // third address's ten in one take still fit, the fourth's do not.
  EXPECT_TRUE(budget.take("10.0.0.2", nullptr, 8));
  EXPECT_TRUE(budget.take("10.0.0.3", nullptr, 10));
  EXPECT_TRUE(budget.take("10.0.0.4", nullptr, 10));
  EXPECT_FALSE(budget.take("10.0.0.5", nullptr, 3));
  // The /24's last two are held for that take of three, which has them
  // with the next refill.
  EXPECT_FALSE(budget.take("10.0.0.6", nullptr, 2));
  clk.advance(defaultCharacterRefill / addressSiteShare);
  EXPECT_TRUE(budget.take("10.0.0.5", nullptr, 3));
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

// A request that ends without keeping what it took (refused later for
// another cause, not stored) gives it back at every level and the ceiling.
TEST(AddressBudget, WhatAGrantedTakeGivesBackIsAsIfNeverTaken) {
  for (const std::uint32_t units : {1u, namedCharacterUnitsForTest}) {
    SCOPED_TRACE(units);
    manualClock clk;
    rateCeiling ceiling(clk, 2, 1h, "ceiling reached");
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
    {
      budgetCharge charge(&budget, &ceiling, "10.0.0.1", units);
      ASSERT_TRUE(charge.take());
    }
    {
      budgetCharge kept(&budget, &ceiling, "10.0.0.2", units);
      ASSERT_TRUE(kept.take());
      kept.keep();
    }
    EXPECT_TRUE(ceiling.take());
    EXPECT_FALSE(ceiling.take());
    std::uint32_t left = 0;
    while (budget.take("10.0.0.1")) ++left;
    EXPECT_EQ(left, defaultCharacterBurst);
    left = 0;
    while (budget.take("10.0.0.2")) ++left;
    EXPECT_EQ(left, defaultCharacterBurst - units);
  }
}

// Newcomers behind one address retry every 30 seconds while one of them
// asks for a named character (several units). The refills go to the named
// one, the first of its size to wait, within the time its units take; once
// it stops asking, the others have them again a few minutes after they
// were due.
TEST(AddressBudget, ANamedTakeThatWaitsHasTheRefillsBeforeSmallerTakes) {
  const struct {
    std::string what;
    std::chrono::minutes namedAsksFor;  // how long the named asker keeps asking
    bool namedMade;
  } cases[] = {
      {"the named asker keeps asking", 20min, true},
      {"the named asker leaves after its first ask", 0min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manualClock clk;
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
    for (std::uint32_t i = 0; i < defaultCharacterBurst; ++i) ASSERT_TRUE(budget.take("198.51.100.7"));
    budgetRefusal why;
    ASSERT_FALSE(budget.take("198.51.100.7", nullptr, namedCharacterUnitsForTest, &why));
    EXPECT_FALSE(why.ceiling);
    EXPECT_EQ(why.wait, defaultCharacterRefill * namedCharacterUnitsForTest);
    EXPECT_EQ(newCharacterRefusalText(why),
              "Too many new characters from this address; try again in about 10 minutes.");
    std::optional<std::chrono::nanoseconds> namedAt;
    std::optional<std::chrono::nanoseconds> visitorAt;
    const auto start = clk.now();
    for (int step = 1; step <= 60 && !(namedAt && visitorAt); ++step) {
      clk.advance(30s);
      const auto since = clk.now() - start;
      if (!namedAt && since <= c.namedAsksFor && budget.take("198.51.100.7", nullptr, namedCharacterUnitsForTest)) {
        namedAt = since;
      }
      for (int v = 0; v < 29; ++v) {
        if (budget.take("198.51.100.7") && !visitorAt) visitorAt = since;
      }
    }
    EXPECT_EQ(namedAt.has_value(), c.namedMade);
    ASSERT_TRUE(visitorAt);
    if (c.namedMade) {
      EXPECT_LE(*namedAt, defaultCharacterRefill * namedCharacterUnitsForTest);
      EXPECT_GT(*visitorAt, *namedAt);
    } else {
      // Held no longer than a few minutes after the named one's units were due.
      EXPECT_GT(*visitorAt, defaultCharacterRefill * namedCharacterUnitsForTest);
      EXPECT_LE(*visitorAt, defaultCharacterRefill * namedCharacterUnitsForTest + heldUnitsGrace + 30s);
    }
  }
}

// A known site (a cafe behind one address, a school's /24, a LAN's IPv6
// /48) shares one raised budget of its own; its neighbours keep theirs and
// the site spends nothing of the networks around it.
TEST(AddressBudget, AKnownSiteSharesItsRaisedAllowanceApartFromItsNetworks) {
  auto sites = parseSiteAllowances("203.0.113.7/32=10,198.51.100.0/24=3,2001:db8:7::/48=20");
  ASSERT_TRUE(sites) << sites.error().message();
  const struct {
    std::vector<std::string> addresses;  // taken in turn
    std::uint32_t made;                  // at once
    std::string neighbour;               // keeps its own burst
  } cases[] = {
      {{"203.0.113.7"}, 10 * defaultCharacterBurst, "203.0.113.8"},
      {{"198.51.100.1", "198.51.100.2", "198.51.100.200"}, 3 * defaultCharacterBurst, "198.51.101.1"},
      {{"2001:db8:7:1::1", "2001:db8:7:2::1"}, 20 * defaultCharacterBurst, "2001:db8:8::1"},
      {{"::ffff:203.0.113.7"}, 10 * defaultCharacterBurst, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.front());
    manualClock clk;
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks, *sites);
    std::uint32_t made = 0;
    for (std::size_t i = 0; budget.take(c.addresses[i % c.addresses.size()]); ++i) ++made;
    EXPECT_EQ(made, c.made);
    std::uint32_t neighbour = 0;
    while (budget.take(c.neighbour)) ++neighbour;
    EXPECT_EQ(neighbour, defaultCharacterBurst);
    // The raised rate refills as many addresses' worth.
    clk.advance(defaultCharacterRefill);
    made = 0;
    for (std::size_t i = 0; budget.take(c.addresses[i % c.addresses.size()]); ++i) ++made;
    EXPECT_EQ(made, c.made / defaultCharacterBurst);
  }
}

TEST(AddressBudget, SiteAllowancesAreNetworksWithTheirAddressesWorth) {
  const struct {
    std::string text;
    std::optional<std::vector<std::string>> networks;  // nullopt: refused, naming `entry`
    std::string entry;
  } cases[] = {
      {"", std::vector<std::string>{}, ""},
      {"192.0.2.77/24=20", std::vector<std::string>{"192.0.2.0/24"}, ""},
      {"203.0.113.7/32=5,2001:DB8:0:1::/48=40", std::vector<std::string>{"203.0.113.7/32", "2001:db8::/48"}, ""},
      {"10.0.0.0/8=10000", std::vector<std::string>{"10.0.0.0/8"}, ""},
      {"192.0.2.0/24", std::nullopt, "192.0.2.0/24"},
      {"192.0.2.0/24=0", std::nullopt, "192.0.2.0/24=0"},
      {"192.0.2.0/24=010", std::nullopt, "192.0.2.0/24=010"},
      {"192.0.2.0/24=10001", std::nullopt, "192.0.2.0/24=10001"},
      {"192.0.2.0/24=2x", std::nullopt, "192.0.2.0/24=2x"},
      {"192.0.2.0/33=2", std::nullopt, "192.0.2.0/33=2"},
      {"2001:db8::/129=2", std::nullopt, "2001:db8::/129=2"},
      {"192.0.2.0=2", std::nullopt, "192.0.2.0=2"},
      {"school=2", std::nullopt, "school=2"},
      {"192.0.2.0/24=2,", std::nullopt, ""},
      {"192.0.2.0/24=2,,10.0.0.0/8=2", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sites = parseSiteAllowances(c.text);
    if (!c.networks) {
      ASSERT_FALSE(sites);
      EXPECT_EQ(
          sites.error().message(),
          fmt::format("\"{}\" is not a network and its addresses' worth, like 192.0.2.0/24=20 (1 to 10000)", c.entry));
      continue;
    }
    ASSERT_TRUE(sites) << sites.error().message();
    std::vector<std::string> networks;
    for (const siteAllowance& site : *sites) networks.push_back(site.network.text);
    EXPECT_EQ(networks, *c.networks);
  }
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
// A refusal by the ceiling charges one unit whatever the take's size: two
// refused named characters must not block an address's visitors for
// twenty minutes.
TEST(RateCeiling, ARefusalByTheCeilingChargesOneUnitWhateverTheTakesSize) {
  for (const std::uint32_t units : {1u, namedCharacterUnitsForTest}) {
    SCOPED_TRACE(units);
    manualClock clk;
    rateCeiling ceiling(clk, 1, 1h, "ceiling reached");
    ASSERT_TRUE(ceiling.take());
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
    budgetRefusal why;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(budget.take("10.0.0.1", &ceiling, units, &why));
    EXPECT_TRUE(why.ceiling);
    std::uint32_t left = 0;
    while (budget.take("10.0.0.1")) ++left;
    EXPECT_EQ(left, defaultCharacterBurst - 2);
  }
}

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
