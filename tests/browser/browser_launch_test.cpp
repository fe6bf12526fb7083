// A launch that makes a new visitor: it spends its address's budget and the
// server's ceiling on characters without a password, and a spent one is the
// busy answer with no id reserved.
#include "browser/browser_launch.hpp"

#include "browser/browser_socket.hpp"
#include "task/address_budget.hpp"
#include "world/browser_visitors.hpp"
#include "world/login_admissions.hpp"
#include "world/world_runtime.hpp"

#include "database/world_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct BrowserLaunchLimits : worldTest {
  manualClock clk;
  worldCoordinator coordinator;

  void SetUp() override {
    worldTest::SetUp();
    if (HasFatalFailure()) return;
    coordinator.db = db;
    coordinator.databaseWriter = world.writer;
    coordinator.clock = &clk;
    coordinator.browserVisitors = std::make_shared<browserVisitorList>(clk);
  }

  // A launch without a session from `ip`: its error, empty when a visitor
  // was made.
  error launch(const std::string& ip, addressBudget* budget, rateCeiling* ceiling,
               browserSocketCounts* sockets = nullptr) {
    browserLaunchOutcome out;
    error err =
        runBrowserLaunch(coordinator, browserLaunchPlan{"", ip + ":4000", false}, budget, ceiling, out, sockets);
    if (!err) {
      EXPECT_NE(out.session, 0u) << ip;
    }
    return err;
  }
  int reserved() { return count("SELECT count(*) FROM player_id_reservations"); }
};

TEST_F(BrowserLaunchLimits, NewVisitorsSpendTheServersCeilingAsTheLoginPortsDefaultCharactersDo) {
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  rateCeiling ceiling(clk, 4, 1min, "ceiling");
  // A default character of the login port spends the same ceiling.
  ASSERT_TRUE(ceiling.take());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(launch(fmt::format("10.{}.0.1", i), &budget, &ceiling)) << i;
  const int before = reserved();
  EXPECT_EQ(before, 3);
  for (int i = 3; i < 8; ++i)
    EXPECT_TRUE(is(launch(fmt::format("10.{}.0.1", i), &budget, &ceiling), browserLaunchNewCharactersSpent())) << i;
  EXPECT_EQ(reserved(), before);
  EXPECT_FALSE(ceiling.take());
  clk.advance(1min);
  EXPECT_FALSE(launch("10.50.0.1", &budget, &ceiling));
  EXPECT_TRUE(is(launch("10.51.0.1", &budget, &ceiling), browserLaunchNewCharactersSpent()));
  // Without an address budget the ceiling still holds.
  clk.advance(1min);
  EXPECT_FALSE(launch("10.52.0.1", nullptr, &ceiling));
  EXPECT_TRUE(is(launch("10.53.0.1", nullptr, &ceiling), browserLaunchNewCharactersSpent()));
  EXPECT_EQ(reserved(), 5);
}

TEST_F(BrowserLaunchLimits, TheSlashSixtyFoursOfOneSlashFortyEightShareItsBudgetOfVisitors) {
  addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
  int made = 0;
  // Twelve /64s, each in a /56 of its own, each asking for a burst and one more.
  for (int i = 0; i < 12; ++i) {
    for (std::uint32_t k = 0; k <= defaultCharacterBurst; ++k) {
      const error err = launch(fmt::format("[2001:db8:4:{:x}00::7]", i + 1), &budget, nullptr);
      if (!err) ++made;
      else EXPECT_TRUE(is(err, browserLaunchNewCharactersSpent())) << err.message();
    }
  }
  EXPECT_EQ(made, static_cast<int>(addressSiteShare * defaultCharacterBurst));
  EXPECT_EQ(reserved(), made);
  // Another /48 has its own.
  EXPECT_FALSE(launch("[2001:db8:5::7]", &budget, nullptr));
}

// A launch refused for its address's new characters or the server's
// ceiling says which and about when to try again; one refused because the
// address holds so many browser sockets that a visitor's would be refused
// makes no visitor and spends nothing.
TEST_F(BrowserLaunchLimits, ARefusalSaysWhyAndSpendsNoUnitItDoesNotKeep) {
  const struct {
    std::string what;
    std::function<void(addressBudget&, rateCeiling&, browserSocketCounts&)> before;
    const error* want;
    std::string text;
    std::uint32_t unitsLeft;  // of the address's, after the refusal
  } cases[] = {
      {"the address's new characters spent",
       [](addressBudget& b, rateCeiling&, browserSocketCounts&) {
         for (std::uint32_t i = 0; i < defaultCharacterBurst; ++i) ASSERT_TRUE(b.take("10.0.0.1"));
       },
       &browserLaunchNewCharactersSpent(), "Too many new characters from this address; try again in about 2 minutes.",
       0},
      {"the server's ceiling spent",
       [](addressBudget&, rateCeiling& c, browserSocketCounts&) {
         while (c.take()) {
         }
       },
       &browserLaunchNewCharactersSpent(),
       "The server makes no more new characters for now; try again in about 1 minute.", defaultCharacterBurst - 1},
      {"the address's browser sockets taken",
       [](addressBudget&, rateCeiling&, browserSocketCounts& s) {
         for (std::size_t i = 0; i + 1 < browserSocketsPerAddress; ++i) ASSERT_TRUE(s.take("10.0.0.1"));
       },
       &browserLaunchSocketsFull(), "Too many connections from this address.", defaultCharacterBurst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    addressBudget budget(clk, defaultCharacterBurst, defaultCharacterRefill, addressNesting::networks);
    rateCeiling ceiling(clk, 4, 1min, "ceiling");
    browserSocketCounts sockets;
    c.before(budget, ceiling, sockets);
    const int before = reserved();
    const error err = launch("10.0.0.1", &budget, &ceiling, &sockets);
    EXPECT_TRUE(is(err, *c.want)) << err.message();
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(reserved(), before);
    EXPECT_EQ(coordinator.browserVisitors->size(), 0u);
    std::uint32_t left = 0;
    while (budget.take("10.0.0.1")) ++left;
    EXPECT_EQ(left, c.unitsLeft);
  }
}

// A returning browser's launch counts as its character being joined for an
// admission's lifetime, so the expiry of characters without a password
// leaves it be; a creation's launch and a new visitor's do not count.
TEST_F(BrowserLaunchLimits, AReturningBrowsersLaunchCountsAsBeingJoinedForAMinute) {
  ASSERT_FALSE(
      db->exec("INSERT INTO characters (id, name, browser_token_hash) VALUES (7, 'Visa', 'c7'), (8, 'Visb', 'c8')"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (7), (8)"));
  coordinator.browserLaunches = std::make_shared<loginAdmissions>(clk);
  browserLaunchOutcome out;
  ASSERT_FALSE(runBrowserLaunch(coordinator, browserLaunchPlan{"c7", "10.0.0.1:4000", false}, nullptr, nullptr, out));
  EXPECT_EQ(out.session, 7u);
  ASSERT_FALSE(runBrowserLaunch(coordinator, browserLaunchPlan{"c8", "10.0.0.1:4000", true}, nullptr, nullptr, out));
  ASSERT_FALSE(launch("10.0.0.3", nullptr, nullptr));
  EXPECT_EQ(coordinator.browserLaunches->admitted(), (std::set<std::uint32_t>{7}));
  clk.advance(loginAdmissionLifetime);
  EXPECT_TRUE(coordinator.browserLaunches->admitted().empty());
}

}  // namespace
}  // namespace qv
