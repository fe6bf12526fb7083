// The game page in a real browser: served over HTTPS by the real server, it
// is cross-origin isolated and instantiates the game module from the
// compressed answer the browser unpacked.
#include "support/browser_harness.hpp"
#include "support/server_process.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using namespace qv::testing;

TEST(BrowserPage, IsCrossOriginIsolatedAndRunsTheCompressedModule) {
  QV_SKIP_WITHOUT_BROWSER();
  tempDir dir;
  serverProcess server(dir.path() / "srv", serverPorts::pick().args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/game_page.mjs",
                                         {"https://localhost:8443/", "game-page"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  const auto result = nlohmann::json::parse(run.report);
  EXPECT_EQ(result.at("status"), 200) << run.report;
  EXPECT_EQ(result.at("crossOriginIsolated"), true) << run.report;
  EXPECT_EQ(result.at("wasmInstantiated"), true) << run.report;
  EXPECT_EQ(result.at("wasmAnswer"), 42) << run.report;
  EXPECT_EQ(result.at("base"), "https://localhost:8443/") << run.report;
  const auto& module = result.at("module");
  ASSERT_TRUE(module.is_object()) << run.report;
  EXPECT_EQ(module.at("status"), 200) << run.report;
  EXPECT_EQ(module.at("headers").at("content-encoding"), "br") << run.report;
  EXPECT_EQ(module.at("headers").at("content-type"), "application/wasm") << run.report;
  EXPECT_TRUE(std::filesystem::exists(result.at("screenshot").get<std::string>()));
}

}  // namespace
