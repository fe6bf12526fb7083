// The process's descriptor budget: the bounds on connections that have not
// proven anything, the displacement in favour of quieter addresses, and what
// a proof and a close change.
#include "net/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr int loginPort = 7500;
constexpr int chatPort = 7502;

// A budget whose admitted connections record whether they were displaced.
struct budgetFixture {
  explicit budgetFixture(descriptorLimits l) : budget(l, clk) {}
  manualClock clk;
  descriptorBudget budget;
  std::map<std::string, bool> displaced;  // by name

  std::shared_ptr<connectionPlace> admit(int port, const std::string& ip, const std::string& name,
                                         std::string* refusal = nullptr) {
    displaced[name] = false;
    auto a = budget.admit(port, ip, [this, name] { displaced[name] = true; });
    if (refusal) *refusal = a.refusal;
    return a.place;
  }
};

TEST(DescriptorBudget, LimitsFollowTheProcessLimit) {
  struct row {
    std::size_t limit, open, listeners;
    descriptorLimits want;
  };
  const row rows[] = {
      // 1,024 with 40 open: 40 + 64 + 5 × 4 set aside.
      {1024, 40, 5, {900, 112, 28}},
      {20000, 40, 5, {19876, 2484, 32}},
      // A limit below the reserve still lets one connection in.
      {100, 90, 5, {1, 1, 1}},
  };
  for (const row& r : rows) {
    const descriptorLimits l = descriptorLimitsFor(r.limit, r.open, r.listeners);
    EXPECT_EQ(l.connections, r.want.connections) << r.limit;
    EXPECT_EQ(l.unprovenPerPort, r.want.unprovenPerPort) << r.limit;
    EXPECT_EQ(l.unprovenPerAddress, r.want.unprovenPerAddress) << r.limit;
  }
  EXPECT_GT(processDescriptorLimit(), 0u);
  EXPECT_GT(processOpenDescriptors(), 2u);  // at least the standard streams
}

TEST(DescriptorBudget, AnAddressIsBoundedPerPortAndAnIPv6SixtyFourIsOneAddress) {
  budgetFixture f({100, 50, 2});
  std::vector<std::shared_ptr<connectionPlace>> held;
  std::string why;
  held.push_back(f.admit(loginPort, "192.0.2.1", "a"));
  held.push_back(f.admit(loginPort, "192.0.2.1", "b"));
  EXPECT_FALSE(f.admit(loginPort, "192.0.2.1", "c", &why));
  EXPECT_EQ(why, refusedForAddress);
  // Another port and another address have bounds of their own.
  held.push_back(f.admit(chatPort, "192.0.2.1", "d"));
  held.push_back(f.admit(loginPort, "192.0.2.2", "e"));
  // Every address of one /64 counts as one.
  held.push_back(f.admit(loginPort, "2001:db8::1", "f"));
  held.push_back(f.admit(loginPort, "2001:db8::2", "g"));
  EXPECT_FALSE(f.admit(loginPort, "2001:db8::ffff", "h", &why));
  EXPECT_TRUE(f.admit(loginPort, "2001:db8:0:1::1", "i"));
  for (const auto& p : held) EXPECT_TRUE(p);
  // A proof frees the address's bound; a close frees the place.
  held[0]->prove();
  held.push_back(f.admit(loginPort, "192.0.2.1", "j"));
  EXPECT_TRUE(held.back());
  const std::size_t before = f.budget.held();
  held[1]->release();
  held[1]->release();  // once only
  EXPECT_EQ(f.budget.held(), before - 1);
  EXPECT_EQ(f.budget.unproven(chatPort), 1u);
}

TEST(DescriptorBudget, AFullPortTakesAQuieterAddressInPlaceOfTheBusiestOnesOldest) {
  budgetFixture f({100, 4, 3});
  std::vector<std::shared_ptr<connectionPlace>> held;
  for (const char* name : {"busy1", "busy2", "busy3"}) held.push_back(f.admit(chatPort, "192.0.2.9", name));
  held.push_back(f.admit(chatPort, "198.51.100.1", "other1"));
  ASSERT_EQ(f.budget.unproven(chatPort), 4u);
  // A quiet address: the busiest address's oldest unproven one goes.
  auto quiet = f.admit(chatPort, "203.0.113.5", "quiet");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(f.displaced["busy1"]);
  EXPECT_FALSE(f.displaced["busy2"]);
  EXPECT_FALSE(f.displaced["other1"]);
  EXPECT_EQ(f.budget.unproven(chatPort), 4u);
  // The displaced one's own close later changes nothing.
  held[0]->release();
  EXPECT_EQ(f.budget.unproven(chatPort), 4u);
  // Now 2, 1, 1: an address with one already would only trade places.
  std::string why;
  EXPECT_FALSE(f.admit(chatPort, "198.51.100.1", "other2", &why));
  EXPECT_EQ(why, refusedForPort);
  // A proven connection is never displaced: with the busy address's two
  // proven, the next quiet address finds no one to displace.
  held[1]->prove();
  held[2]->prove();
  held.push_back(f.admit(chatPort, "203.0.113.6", "quiet2"));
  held.push_back(f.admit(chatPort, "203.0.113.7", "quiet3"));
  EXPECT_TRUE(held.end()[-1] && held.end()[-2]);
  EXPECT_FALSE(f.admit(chatPort, "203.0.113.8", "quiet4", &why));
  EXPECT_FALSE(f.displaced["busy2"]);
  EXPECT_FALSE(f.displaced["busy3"]);
}

TEST(DescriptorBudget, TheWholeProcessIsBoundedAcrossPorts) {
  budgetFixture f({3, 10, 10});
  auto a = f.admit(loginPort, "192.0.2.1", "a");
  auto b = f.admit(chatPort, "192.0.2.1", "b");
  auto c = f.admit(chatPort, "192.0.2.1", "c");
  ASSERT_TRUE(a && b && c);
  a->prove();
  std::string why;
  // Full: the login port has nobody unproven to give up a place.
  EXPECT_FALSE(f.admit(loginPort, "192.0.2.2", "d", &why));
  EXPECT_EQ(why, refusedForProcess);
  // The chat port's busiest holds two: a quiet address takes one's place.
  auto e = f.admit(chatPort, "192.0.2.2", "e");
  EXPECT_TRUE(e);
  EXPECT_TRUE(f.displaced["b"]);
  EXPECT_EQ(f.budget.held(), 3u);
  a.reset();  // destroyed: the place is given back
  EXPECT_TRUE(f.admit(loginPort, "192.0.2.3", "f"));
}

}  // namespace
}  // namespace qv
