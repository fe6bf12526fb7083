// The item catalog in a real browser, on the shipped content: a template
// page's overview map draws its loot and vending points, and its shop link
// opens the shop's page with the machine's map and the stock table.
#include "support/browser_harness.hpp"
#include "support/server_process.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace qv::testing;

TEST(ItemCatalogBrowser, TemplateMapAndShopLink) {
  QV_SKIP_WITHOUT_BROWSER();
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "srv", ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();

  // A ration: dropped on the proving fields, sold by the harbour's machine
  // and its provisions vendor.
  const std::string base = "http://127.0.0.1:" + std::to_string(ports.http) + "/";
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/item_catalog.mjs",
                                         {base, "300020", "300130", "item-catalog"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server.output();
  const auto r = nlohmann::json::parse(run.report);
  const auto& overview = r.at("overview");
  EXPECT_GT(overview.at("points").get<int>(), 1) << run.report;
  EXPECT_EQ(overview.at("failed"), 0);
  EXPECT_GT(overview.at("loot").get<int>(), 20) << "loot points are drawn: " << run.report;
  EXPECT_GT(overview.at("vending").get<int>(), 20) << "vending points are drawn: " << run.report;
  const auto& kinds = r.at("kinds");
  EXPECT_EQ(kinds.at(0), "Loot") << run.report;
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "Shop"), kinds.end()) << run.report;
  EXPECT_EQ(r.at("shopURL"), base + "admin/shops/300130");
  EXPECT_EQ(r.at("shopTitle"), "Lanternport Sundries - DU Zurar");
  const auto& shop = r.at("shopMap");
  EXPECT_EQ(shop.at("points"), 1) << run.report;
  EXPECT_GT(shop.at("vending").get<int>(), 20) << run.report;
  ASSERT_EQ(r.at("links").size(), 1u);
  EXPECT_EQ(r.at("links").at(0),
            "Shop: Lanternport Sundries (machine 3221225729) - lanternport (705), X 420.0 Z 380.0");
  EXPECT_EQ(r.at("stockRows"), 14);
  EXPECT_TRUE(r.at("errors").empty()) << run.report;
  EXPECT_EQ(r.at("screenshots").size(), 2u);
}

}  // namespace
