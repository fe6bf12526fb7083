// The browser identity: the credential of the cookie and the two look-ups
// from a credential to a character.
#include "web/browser_identity.hpp"

#include "database/world_fixture.hpp"
#include "serve.hpp"
#include "world/browser_visitors.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::makeRequest;

// The SHA-256 of "abc" and of "second".
constexpr std::string_view abcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(BrowserCredential, TheFirstIdentityCookieDecides) {
  struct cookieCase {
    std::vector<httpHeader> headers;
    std::string want;
  };
  const std::vector<cookieCase> cases = {
      {{}, ""},
      {{{"Cookie", "theme=dark"}}, ""},
      {{{"Cookie", "qv_client=abc"}}, std::string(abcHash)},
      {{{"Cookie", "theme=dark; qv_client=abc; qv_client=second"}}, std::string(abcHash)},
      {{{"Cookie", "qv_client=abc"}, {"Cookie", "qv_client=second"}}, std::string(abcHash)},
  };
  for (const auto& c : cases) EXPECT_EQ(browserCredential(makeRequest("GET", "/", c.headers)), c.want);
}

TEST(BrowserIdentity, AnEmptyCredentialAnswersZeroWithoutADatabase) {
  // No database: any query would fail.
  worldServices services;
  services.db.reset();
  const auto player = browserPlayerID(services, "");
  ASSERT_TRUE(player) << player.error();
  EXPECT_EQ(*player, 0u);
  const auto session = browserSessionID(services, "");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, 0u);
  EXPECT_FALSE(browserPlayerID(services, "ab12"));  // a real credential does ask
}

struct BrowserSessions : worldTest {
  manualClock clk;
  worldServices services;
  void SetUp() override {
    worldTest::SetUp();
    services.db = db;
    services.browserVisitors = std::make_shared<browserVisitorList>(clk);
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, browser_token_hash) VALUES (5, 'Stored', 'aa')"));
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, browser_token_hash) VALUES (1000005, 'Npc', 'npc')"));
  }
  std::uint32_t session(std::string_view credential) {
    const auto id = browserSessionID(services, credential);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(0);
  }
};

TEST_F(BrowserSessions, AStoredPlayerComesBeforeAPendingVisitor) {
  services.browserVisitors->add("aa", 77);
  services.browserVisitors->add("bb", 78);
  EXPECT_EQ(session("aa"), 5u);
  EXPECT_EQ(session("bb"), 78u);
  EXPECT_EQ(session("npc"), 0u);  // NPC rows never match
  EXPECT_EQ(session("cc"), 0u);
}

TEST_F(BrowserSessions, AVisitorIsFoundForOneHourAndThenForgotten) {
  services.browserVisitors->add("bb", 78);
  clk.advance(browserVisitorLifetime);
  EXPECT_EQ(session("bb"), 78u);  // the last moment of the hour still counts
  clk.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(session("bb"), 0u);
  clk.advance(-browserVisitorLifetime);  // the expired entry went with the look-up
  EXPECT_EQ(session("bb"), 0u);
  services.browserVisitors->add("bb", 79);
  services.browserVisitors->remove("bb");
  EXPECT_EQ(session("bb"), 0u);
}

}  // namespace
}  // namespace qv
