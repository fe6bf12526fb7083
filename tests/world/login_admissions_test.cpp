// Login admissions: single use, short lived.
#include "world/login_admissions.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(LoginAdmissions, SingleUseAndShortLived) {
  manualClock clk;
  loginAdmissions a(clk);
  a.record(5, "10.0.0.1");
  EXPECT_FALSE(a.take(5, "10.0.0.2"));  // another address
  EXPECT_FALSE(a.take(6, "10.0.0.1"));  // another character
  EXPECT_TRUE(a.take(5, "10.0.0.1"));
  EXPECT_FALSE(a.take(5, "10.0.0.1"));  // used up

  a.record(5, "10.0.0.1");
  clk.advance(loginAdmissionLifetime - std::chrono::seconds(1));
  EXPECT_TRUE(a.holds(5, "10.0.0.1"));
  clk.advance(std::chrono::seconds(1));
  EXPECT_FALSE(a.holds(5, "10.0.0.1"));
  EXPECT_FALSE(a.take(5, "10.0.0.1"));

  // Expired admissions are dropped as new ones are recorded.
  a.record(1, "10.0.0.1");
  clk.advance(loginAdmissionLifetime);
  a.record(2, "10.0.0.1");
  EXPECT_EQ(a.size(), 1u);
}

// Expiry walks the records oldest first; a record that was renewed or taken
// since must not drop the admission that replaced it.
TEST(LoginAdmissions, RenewedAndRetakenAdmissionsOutliveTheirOldRecords) {
  manualClock clk;
  loginAdmissions a(clk);
  a.record(1, "10.0.0.1");
  a.record(2, "10.0.0.1");
  clk.advance(std::chrono::seconds(30));
  a.record(1, "10.0.0.1");  // renewed: good for another full lifetime
  EXPECT_TRUE(a.take(2, "10.0.0.1"));
  a.record(2, "10.0.0.1");  // taken, then selected again
  clk.advance(std::chrono::seconds(30));
  a.record(3, "10.0.0.1");  // expires the first two records
  EXPECT_TRUE(a.holds(1, "10.0.0.1"));
  EXPECT_TRUE(a.holds(2, "10.0.0.1"));
  EXPECT_EQ(a.size(), 3u);
  clk.advance(std::chrono::seconds(30));
  a.record(4, "10.0.0.1");
  EXPECT_FALSE(a.holds(1, "10.0.0.1"));
  EXPECT_FALSE(a.holds(2, "10.0.0.1"));
  EXPECT_TRUE(a.holds(3, "10.0.0.1"));
  EXPECT_EQ(a.size(), 2u) << "3 and 4 are left";
}

}  // namespace
}  // namespace qv
