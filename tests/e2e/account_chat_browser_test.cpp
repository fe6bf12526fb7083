// Browser accounts in a real browser: one browser claims its visitor and
// plays on under its new cookie, two browsers chat over their streams, and a
// cut chat socket resumes its stream without a new login batch.
#include "support/browser_harness.hpp"
#include "support/server_process.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace {

using namespace qv::testing;

TEST(AccountBrowser, AClaimedVisitorChatsWithAnotherBrowserAcrossAReconnect) {
  QV_SKIP_WITHOUT_BROWSER();
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "srv", ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(ports.http) + "/";
  const browserRun run =
      runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/account_chat.mjs", {base, "account-chat"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server.output();
  const auto r = nlohmann::json::parse(run.report);
  ASSERT_EQ(r.at("a").at("pictured"), true) << run.report << server.output();
  ASSERT_EQ(r.at("b").at("pictured"), true) << run.report;
  // The claim: 204, the new name, and the old world stream ended with 4001.
  EXPECT_EQ(r.at("claim").at("status"), 204) << run.report;
  EXPECT_EQ(r.at("claim").at("who").at("name"), "Claimant") << run.report;
  EXPECT_EQ(r.at("claim").at("who").at("adopted"), true);
  EXPECT_EQ(r.at("claim").at("worldEnd"), 4001) << run.report;
  EXPECT_EQ(r.at("again").at("character"), r.at("a").at("character"));
  EXPECT_EQ(r.at("again").at("pictured"), true) << run.report;
  EXPECT_FALSE(r.at("loginA").contains("timedOut")) << run.report << server.output();
  EXPECT_FALSE(r.at("loginB").contains("timedOut")) << run.report;
  // The tell arrives under the claimed name.
  EXPECT_EQ(r.at("told").at("found"), true) << run.report << server.output();
  const auto& names = r.at("told").at("names");
  EXPECT_NE(std::find(names.begin(), names.end(), "Claimant"), names.end()) << run.report;
  // The cut socket is replaced; the stream goes on, and only the tell comes
  // after it: no seed (0) or other login frames.
  EXPECT_EQ(r.at("cut").at("resumed"), true) << run.report;
  EXPECT_EQ(r.at("cut").at("ended"), false);
  EXPECT_EQ(r.at("resumed").at("found"), true) << run.report << server.output();
  for (const auto& type : r.at("resumed").at("types")) {
    EXPECT_TRUE(type == 20 || type == 30) << run.report;
  }
  EXPECT_TRUE(std::filesystem::exists(r.at("screenshot").get<std::string>()));
}

}  // namespace
