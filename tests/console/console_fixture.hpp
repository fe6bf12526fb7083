#pragma once
// The console behind the real front: a fresh world database, the password
// hasher, a manual clock, the route tables with the console installed, and
// requests from a chosen address over plain HTTP or TLS.
#include "assets/embedded_fs.hpp"
#include "console/console_routes.hpp"
#include "database/world_fixture.hpp"
#include "gamedata/load.hpp"
#include "simulation/simulation.hpp"
#include "web/owner_http.hpp"
#include "web/routes.hpp"
#include "world/state.hpp"

#include "../web/serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace qv {

struct consoleRequest {
  std::string method = "GET";
  std::string target = {};
  std::string body = {};
  std::vector<httpHeader> headers = {};
  std::string from = "127.0.0.1";
  bool tls = false;
};

struct consoleTest : worldTest {
  std::unique_ptr<server> srv = newServer();
  manualClock clock;
  netRuntime net{2};
  httpHandler front;
  std::string startLog;

  void SetUp() override {
    worldTest::SetUp();
    srv->db = db;
    srv->clock = &clock;
    srv->httpPort = 8080;
    srv->baseURL = "/";
    srv->passwordHasher = std::make_shared<passwordHasher>(world.hasher);
  }
  void TearDown() override {
    srv.reset();
    worldTest::TearDown();
  }
  // Builds the front as the server does at start (after any seeding).
  void start() {
    webFront f;
    f.assets = embeddedFiles().sub("assets");
    ::testing::internal::CaptureStderr();
    consolePages console = consoleRoutes(*srv);
    installPages(*srv, f, std::move(console.pages), std::move(console.login));
    startLog = ::testing::internal::GetCapturedStderr();
    auto h = serverHTTPHandler(*srv, f);
    ASSERT_TRUE(h) << h.error().message();
    front = *h;
  }
  // The setup token written to the log at start ("" when none).
  std::string setupToken() const {
    const std::string mark = "one-time setup token ";
    const auto at = startLog.find(mark);
    if (at == std::string::npos) return "";
    return startLog.substr(at + mark.size(), 26);
  }

  static httpRequest makeConsoleRequest(const consoleRequest& c) {
    httpRequest req = testing::makeRequest(c.method, c.target, c.headers);
    req.remote = netAddress{c.from, 50000};
    req.tls = c.tls;
    req.body = c.body;
    if (!c.body.empty()) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return req;
  }
  httpResponse serve(const consoleRequest& c) { return testing::serveOnce(net, front, makeConsoleRequest(c)); }
  httpResponse get(std::string target, const std::string& cookie = "") {
    consoleRequest c{.target = std::move(target)};
    if (!cookie.empty()) c.headers.push_back({"Cookie", "qv_admin=" + cookie});
    return serve(c);
  }
  httpResponse post(std::string target, std::string body, const std::string& cookie = "") {
    consoleRequest c{.method = "POST", .target = std::move(target), .body = std::move(body)};
    if (!cookie.empty()) c.headers.push_back({"Cookie", "qv_admin=" + cookie});
    return serve(c);
  }

  // The session token a sign-in answer set ("" when none).
  static std::string sessionOf(const httpResponse& res) {
    const std::string_view cookie = res.header("Set-Cookie");
    if (!cookie.starts_with("qv_admin=")) return "";
    const auto end = cookie.find(';');
    return std::string(cookie.substr(9, end - 9));
  }
  // Sets up the first administrator from this machine; its session.
  std::string setUp(const std::string& name = "admin", const std::string& password = "secret1") {
    const httpResponse res =
        post("/admin/login", "username=" + name + "&password=" + password + "&password_confirm=" + password);
    EXPECT_EQ(res.status, 303) << res.body;
    return sessionOf(res);
  }
  std::string logIn(const std::string& name, const std::string& password) {
    const httpResponse res = post("/admin/login", "username=" + name + "&password=" + password);
    EXPECT_EQ(res.status, 303) << res.body;
    return sessionOf(res);
  }
};

// The shipped game content as the process-wide tables, loaded once for the
// whole test program (the loader refuses a second load).
inline void loadShippedGameData() {
  static const error loaded = loadGameData(embeddedFiles().sub("gamedata"));
  EXPECT_FALSE(loaded) << loaded.message();
}

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

inline void expectConsoleHeaders(const httpResponse& res, const std::string& shown) {
  EXPECT_EQ(res.header("Cache-Control"), "no-store") << shown;
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << shown;
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << shown;
  EXPECT_EQ(res.header("Referrer-Policy"), "same-origin") << shown;
}

}  // namespace qv
