// A visitor in a real browser: the game page's launch sets the identity
// cookie and the page's world stream joins the visitor's new character.
#include "support/browser_harness.hpp"
#include "support/server_process.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using namespace qv::testing;

// Starts a server on picked ports, then passes the game page's address to a browser script and
// checks the JSON report it prints. The script's exit status is asserted before the report is
// parsed, so a failed run shows its output and the server's.
TEST(VisitorBrowser, PlayLaunchesAVisitorWhoseStreamJoinsTheWorld) {
  QV_SKIP_WITHOUT_BROWSER();
  // Declared before the server, so it is destroyed after it.
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "srv", ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(ports.http) + "/";
  const browserRun run =
      runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/visitor_launch.mjs", {base, "visitor-launch"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server.output();
  const auto r = nlohmann::json::parse(run.report);
  const auto& cookie = r.at("cookie");
  // On a null cookie the `at` calls below would throw; stopping here prints the report instead.
  ASSERT_TRUE(cookie.is_object()) << run.report;
  EXPECT_EQ(cookie.at("valueLength"), 26) << run.report;
  EXPECT_EQ(cookie.at("path"), "/");
  EXPECT_EQ(cookie.at("httpOnly"), true);
  EXPECT_EQ(cookie.at("secure"), false);  // plain HTTP
  EXPECT_EQ(cookie.at("sameSite"), "Lax");
  // 365 days of 86400 seconds, give or take two minutes: 31535900 passes, 31535800 does not.
  EXPECT_NEAR(cookie.at("lifetime").get<double>(), 31536000.0, 120.0);
  EXPECT_GT(r.at("world").at("character").get<int>(), 0) << run.report;
  EXPECT_EQ(r.at("world").at("pictured"), true) << run.report << server.output();
  EXPECT_EQ(r.at("playing"), true) << run.report;
  EXPECT_TRUE(std::filesystem::exists(r.at("screenshot").get<std::string>()));
}

}  // namespace
