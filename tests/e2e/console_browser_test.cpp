// The console in a real browser: the first administrator set up on the
// set-up page, a logout and a sign-in, the Administrators page and a click on
// its sort header.
#include "support/browser_harness.hpp"
#include "support/server_process.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace qv::testing;

TEST(ConsoleBrowser, SetUpSignInAndSortTheAdministrators) {
  QV_SKIP_WITHOUT_BROWSER();
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "srv", ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.http) + "/";
  const browserRun run =
      runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/console_sign_in.mjs", {base, "console"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  const auto r = nlohmann::json::parse(run.report);
  EXPECT_EQ(r.at("setupTitle"), "Set up administrator - DU Zurar") << run.report;
  EXPECT_EQ(r.at("setupURL"), base + "admin/login");
  EXPECT_EQ(r.at("afterSetup"), base + "admin");
  EXPECT_EQ(r.at("loginTitle"), "Administrator login - DU Zurar");
  EXPECT_EQ(r.at("afterLogin"), base + "admin");
  EXPECT_EQ(r.at("adminsTitle"), "Admin users - DU Zurar");
  EXPECT_EQ(r.at("sortedURL"), base + "admin/admins?dir=asc&sort=ID");
  EXPECT_EQ(r.at("sorted").at("sort"), "ascending");
  EXPECT_EQ(r.at("sorted").at("text"), "ID [asc]");
  EXPECT_EQ(r.at("current"), "Admins");
  ASSERT_EQ(r.at("rows").size(), 1u);
  EXPECT_EQ(r.at("rows")[0].get<std::string>().substr(0, 7), "1\tadmin");
  EXPECT_EQ(r.at("screenshots").size(), 4u);
}

}  // namespace
