// The item pages in a real browser: an item created from the list, assigned
// from its own page to a stored player's first free place, and the page
// that then shows its owner and place.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"
#include "console_browser.hpp"

#include <nlohmann/json.hpp>

namespace qv::testing {
namespace {

constexpr std::uint32_t receivingPlayer = 42;
constexpr std::uint32_t browsedCap = 22250;

struct ConsoleItemsBrowser : consoleBrowserE2E {};

TEST_F(ConsoleItemsBrowser, CreatesAnItemAndAssignsItFromItsPage) {
  QV_SKIP_WITHOUT_BROWSER();
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeBrowsedPlayer(*db, receivingPlayer, "Cap Collector");
    storeItem(*db, 500, 51018, 300001, 1, receivingPlayer, 64);  // the first inventory place is taken
  }
  start();

  const std::string base = baseURL();
  const browserRun run =
      runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/console_items.mjs",
                      {base, std::to_string(browsedCap), std::to_string(receivingPlayer), "console-items"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server->output();
  const auto r = nlohmann::json::parse(run.report);
  const std::string created = r.at("created");
  ASSERT_TRUE(created.starts_with(base + "admin/items/")) << run.report;
  EXPECT_EQ(r.at("ownerBefore"), "Unassigned");
  ASSERT_FALSE(r.at("destinations").empty()) << run.report;
  EXPECT_EQ(r.at("chosen"), "0:65") << "place 64 is taken";
  EXPECT_EQ(r.at("assigned"), created);
  EXPECT_EQ(r.at("title"), "Item " + created.substr(base.size() + 12) + " - DU Zurar");
  EXPECT_EQ(r.at("owner"), "Cap Collector (42)");
  EXPECT_EQ(r.at("location"), "inventory_slot_2");
  EXPECT_FALSE(r.at("assignForm").get<bool>());
  EXPECT_EQ(r.at("fields"), 5);
  EXPECT_EQ(r.at("screenshots").size(), 3u);
}

}  // namespace
}  // namespace qv::testing
