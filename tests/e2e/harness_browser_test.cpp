// The browser harness itself: a real Chromium loads a page of the real server
// over HTTPS (its self-signed certificate accepted) and saves a screenshot.
#include "support/browser_harness.hpp"
#include "support/server_process.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

using namespace qv::testing;
namespace fs = std::filesystem;

TEST(BrowserHarness, LoadsTheStatusPageOverHTTPSAndSavesAScreenshot) {
  QV_SKIP_WITHOUT_BROWSER();
  tempDir dir;
  serverProcess server(dir.path() / "srv", serverPorts::pick().args());
  ASSERT_TRUE(server.waitListening()) << server.output();

  const fs::path shot = screenshotDir() / "harness-status.png";
  fs::remove(shot);
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/open_page.mjs",
                                         {"https://localhost:8443/status/", "harness-status"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  const auto result = nlohmann::json::parse(run.report);
  EXPECT_EQ(result.at("status"), 200) << run.report;
  EXPECT_EQ(result.at("title"), "Server status - Tessaly");
  EXPECT_NE(result.at("text").get<std::string>().find("Server status"), std::string::npos) << run.report;
  EXPECT_EQ(result.at("screenshot"), shot.string());

  // A PNG was written.
  std::ifstream in(shot, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

TEST(BrowserHarness, ReportsAFailingCheckWithItsError) {
  QV_SKIP_WITHOUT_BROWSER();
  // Nothing listens on a port just found free: the check fails and says why.
  const int port = serverPorts::pick().http;
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/open_page.mjs",
                                         {"https://localhost:" + std::to_string(port) + "/", "harness-refused"});
  EXPECT_EQ(run.status, 1);
  const auto result = nlohmann::json::parse(run.report);
  EXPECT_NE(result.at("error").get<std::string>().find("ERR_CONNECTION_REFUSED"), std::string::npos) << run.report;
}

}  // namespace
