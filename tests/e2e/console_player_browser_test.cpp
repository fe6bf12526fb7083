// The player page in a real browser: a stored player with items, its page
// opened after the administrator's set-up, icons drawn (and the placeholder
// for an icon the client lacks), and the Teleport link followed.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"
#include "console_browser.hpp"

#include <nlohmann/json.hpp>

namespace qv::testing {
namespace {

constexpr std::uint32_t browsedPlayer = 41;

struct ConsolePlayerBrowser : consoleBrowserE2E {};

TEST_F(ConsolePlayerBrowser, OpensAPlayerWithIconsAndFollowsTeleport) {
  QV_SKIP_WITHOUT_BROWSER();
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeBrowsedPlayer(*db, browsedPlayer, "Lantern Keeper");
    storeItem(*db, 500, 51018, 300001, 1, browsedPlayer, 64);  // icon 9001
    storeItem(*db, 501, 51017, 300030, 1, browsedPlayer, 65);  // a container, icon 9006
    storeItem(*db, 502, 51005, 300080, 1, browsedPlayer, 66);  // icon 9999: not in the client
  }
  start();

  const std::string base = baseURL();
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/console_player.mjs",
                                         {base, std::to_string(browsedPlayer), "console-player"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server->output();
  const auto r = nlohmann::json::parse(run.report);
  EXPECT_EQ(r.at("title"), "Player - DU Zurar") << run.report;
  EXPECT_EQ(r.at("heading"), "Lantern Keeper");
  EXPECT_EQ(r.at("editorFields"), 298);
  EXPECT_EQ(r.at("inventoryRows"), 30);
  EXPECT_EQ(r.at("containers"), 1);
  // Every icon was drawn: the converted images at 32 × 32 source pixels, the
  // placeholder tile at 48.
  std::map<std::string, int> drawn;
  for (const auto& icon : r.at("icons")) {
    EXPECT_TRUE(icon.at("complete").get<bool>()) << icon;
    drawn[icon.at("src").get<std::string>()] = icon.at("naturalWidth").get<int>();
  }
  EXPECT_EQ(drawn[base + "admin/item-icons/9001"], 32) << run.report;
  EXPECT_EQ(drawn[base + "admin/item-icons/9006"], 32) << run.report;
  EXPECT_EQ(drawn[base + "admin/item-icons/9999"], 48) << run.report;
  // The icon's key colour is transparent where the page shows it.
  EXPECT_EQ(r.at("cornerAlpha"), 0) << run.report;
  // The section links at the top: the page scrolls down to the moderation
  // heading, which is then in the window (the page's end stops it short of the top).
  const auto& sectionLink = r.at("sectionLink");
  EXPECT_EQ(sectionLink.at("hash"), "#moderation") << run.report;
  EXPECT_GT(sectionLink.at("scrolled").get<double>(), 5000.0) << run.report;
  EXPECT_GE(sectionLink.at("top").get<double>(), 0.0) << run.report;
  EXPECT_LT(sectionLink.at("top").get<double>(), sectionLink.at("height").get<double>()) << run.report;
  EXPECT_EQ(sectionLink.at("links").size(), 5u) << run.report;
  EXPECT_EQ(r.at("teleportURL"), base + "admin/players/" + std::to_string(browsedPlayer) + "/teleport");
  EXPECT_EQ(r.at("screenshots").size(), 4u);
}

}  // namespace
}  // namespace qv::testing
