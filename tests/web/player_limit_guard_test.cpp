// The browser gateway's refusal while the world is full.
#include "web/player_limit_guard.hpp"

#include "database/world_fixture.hpp"
#include "session/player_limit.hpp"
#include "serve.hpp"

#include <gtest/gtest.h>

namespace qv {

// Declared in qv rather than in the unnamed namespace below, where it would be a different type
// from the one admit works with. The tests form pointers to it and never dereference them, so no
// definition is needed.
struct worldClient;

namespace {

using testing::makeRequest;
using testing::serveOnce;

// Answers 204 when the guard lets the request through.
awaitable<void> guarded(std::shared_ptr<worldServices> services, httpRequest& req, httpResponse& res) {
  // A true result means rejectFull has already filled in the response, so it is left alone.
  if (!co_await rejectFull(*services, req, res)) res.status = 204;
}

struct PlayerLimitGuard : worldTest {
  std::unique_ptr<netRuntime> net = std::make_unique<netRuntime>(1);
  std::shared_ptr<worldServices> services = std::make_shared<worldServices>();

  void TearDown() override {
    // The runtime is destroyed before the base fixture tears down its state, so no handler is left
    // on it by then.
    net.reset();
    worldTest::TearDown();
  }
  httpResponse serve(const std::string& cookie) {
    // The handler captures this copy instead of the fixture, and guarded takes it by value, so the
    // coroutine frame owns a reference while it is suspended.
    const auto s = services;
    const httpHandler handler = [s](httpRequest& req, httpResponse& res) { return guarded(s, req, res); };
    std::vector<httpHeader> headers;
    if (!cookie.empty()) headers.push_back({"Cookie", "theme=dark; qv_client=" + cookie});
    return serveOnce(*net, handler, makeRequest("GET", "/client/", headers));
  }
};

TEST_F(PlayerLimitGuard, WithoutALimitOrWithRoomTheCredentialIsNeverRead) {
  // No database: reading the credential would fail with 500.
  EXPECT_EQ(serve("anything").status, 204);
  services->playerLimit = std::make_shared<playerLimit>(2);
  // The address serves only as a distinct connection value for admit; there is no client behind
  // it.
  const auto* someone = reinterpret_cast<const worldClient*>(services.get());
  // One of two places is taken, so the limit exists but is not reached.
  ASSERT_TRUE(admit(services->playerLimit, 9, someone));
  EXPECT_EQ(serve("anything").status, 204);
}

TEST_F(PlayerLimitGuard, AFullWorldAdmitsOnlyTheBrowserOfAnAdmittedCharacter) {
  services->db = db;
  services->playerLimit = std::make_shared<playerLimit>(1);
  const auto* connection = reinterpret_cast<const worldClient*>(services.get());
  // Character 5 takes the only place, which makes the world full for everyone else.
  ASSERT_TRUE(admit(services->playerLimit, 5, connection));
  httpRequest withCookie = makeRequest("GET", "/", {{"Cookie", "qv_client=tok5"}});
  const std::string credential = browserCredential(withCookie);
  ASSERT_EQ(credential.size(), 64u);
  EXPECT_EQ(browserCredential(makeRequest("GET", "/")), "");
  // Row 5 stores the hash of tok5, which ties that cookie to the admitted character. Row 6 has a
  // hash that no request here produces.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, browser_token_hash) VALUES (5, 'Inside', ?)", credential));
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, browser_token_hash) VALUES (6, 'Outside', 'ffff')"));

  EXPECT_EQ(serve("tok5").status, 204);
  // "other" hashes to a credential without a row, while "" makes serve send no Cookie header at
  // all. Both end without an admitted character.
  for (const std::string cookie : {"other", ""}) {
    SCOPED_TRACE(cookie);
    const httpResponse res = serve(cookie);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.body, "Server full. Please try again later.\n");
  }
  // A credential that cannot be looked up is the lookup's error.
  services->db.reset();
  // The world is still full, so the guard has to look the credential up and fails without a
  // database. The missing Cache-Control tells this answer from the 503 refusal.
  const httpResponse failed = serve("tok5");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("Cache-Control"), "");
}

}  // namespace
}  // namespace qv
