// The process's descriptor budget: the bounds on connections that have not
// proven anything, the displacement in favour of quieter addresses, and what
// a proof and a close change.
#include "net/descriptor_budget.hpp"

#include <fmt/format.h>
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

TEST(DescriptorBudget, AFullPortTakesANewcomerInPlaceOfTheBusiestBlocksOrThePortsOldest) {
  budgetFixture f({100, 4, 3});
  std::vector<std::shared_ptr<connectionPlace>> held;
  // One /24 holds three (its busier address two), another one.
  for (const char* name : {"busy1", "busy2"}) held.push_back(f.admit(chatPort, "192.0.2.9", name));
  held.push_back(f.admit(chatPort, "192.0.2.8", "neighbour"));
  held.push_back(f.admit(chatPort, "198.51.100.1", "other1"));
  ASSERT_EQ(f.budget.unproven(chatPort), 4u);
  // A quiet block: the busiest block's busiest address gives up its oldest.
  held.push_back(f.admit(chatPort, "203.0.113.5", "quiet"));
  ASSERT_TRUE(held.back());
  EXPECT_TRUE(f.displaced["busy1"]);
  EXPECT_FALSE(f.displaced["busy2"] || f.displaced["neighbour"] || f.displaced["other1"]);
  EXPECT_EQ(f.budget.unproven(chatPort), 4u);
  // The displaced one's own close later changes nothing.
  held[0]->release();
  EXPECT_EQ(f.budget.unproven(chatPort), 4u);
  // Blocks hold 2, 1, 1: a newcomer of a block that holds one already is
  // refused (it would only trade places).
  std::string why;
  EXPECT_FALSE(f.admit(chatPort, "198.51.100.2", "other2", &why));
  EXPECT_EQ(why, refusedForPort);
  EXPECT_FALSE(f.displaced["busy2"] || f.displaced["neighbour"] || f.displaced["quiet"] || f.displaced["other1"]);
  // Four blocks holding one each: a fifth block's newcomer takes the port's
  // oldest place (busy2); a proven one never goes.
  held[2]->prove();
  held.push_back(f.admit(chatPort, "192.0.3.1", "fourth"));
  ASSERT_EQ(f.budget.unproven(chatPort), 4u);
  held.push_back(f.admit(chatPort, "192.0.4.1", "fifth"));
  ASSERT_TRUE(held.back());
  EXPECT_TRUE(f.displaced["busy2"]);
  EXPECT_FALSE(f.displaced["neighbour"] || f.displaced["quiet"] || f.displaced["other1"] || f.displaced["fourth"]);
  EXPECT_EQ(f.budget.unproven(chatPort), 4u);
}

TEST(DescriptorBudget, ThousandsOfAddressesOfOneIPv6SiteLeaveAFreshClientItsPlace) {
  // The share of a port at the limit 1,024; every address of the flood is a
  // /64 of its own but all share one /48.
  budgetFixture f({900, 112, 28});
  std::vector<std::shared_ptr<connectionPlace>> held;
  std::size_t admitted = 0;
  for (int i = 0; i < 3000; ++i) {
    held.push_back(f.admit(loginPort, fmt::format("2001:db8:7:{:x}::1", i), fmt::format("flood{}", i)));
    if (held.back()) ++admitted;
  }
  // The port's share, then the flood's own block is full.
  EXPECT_EQ(admitted, 112u);
  EXPECT_EQ(f.budget.unproven(loginPort), 112u);
  auto fresh = f.admit(loginPort, "2001:db8:8::1", "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(f.displaced["fresh"]);
  // Another flood address finds the port full of its own block: it is
  // refused, and the fresh client keeps its place.
  std::string why;
  EXPECT_FALSE(f.admit(loginPort, "2001:db8:7:ffff::1", "more", &why));
  EXPECT_EQ(why, refusedForPort);
  EXPECT_FALSE(f.displaced["fresh"]);
  EXPECT_EQ(f.budget.unproven(loginPort), 112u);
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
  // A newcomer of another block takes the chat port's busiest block's oldest (b).
  auto e = f.admit(chatPort, "198.51.100.2", "e");
  EXPECT_TRUE(e);
  EXPECT_TRUE(f.displaced["b"]);
  EXPECT_EQ(f.budget.held(), 3u);
  a.reset();  // destroyed: the place is given back
  EXPECT_TRUE(f.admit(loginPort, "192.0.2.3", "f"));
}

}  // namespace
}  // namespace qv
