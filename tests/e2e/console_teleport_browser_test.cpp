// The teleport page in a real browser: a stored player's page opened, a point
// of another playfield picked on its map and submitted, the page the move
// leads back to, and the player's stored place afterwards.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"
#include "console_browser.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace qv::testing {
namespace {

constexpr std::uint32_t travellingPlayer = 43;
constexpr std::uint32_t destinationPlayfield = 705;

struct ConsoleTeleportBrowser : consoleBrowserE2E {};

TEST_F(ConsoleTeleportBrowser, PicksAPointOfAnotherPlayfieldAndMovesThePlayerThere) {
  QV_SKIP_WITHOUT_BROWSER();
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeBrowsedPlayer(*db, travellingPlayer, "Wayfarer");
  }
  start();

  const std::string base = baseURL();
  const browserRun run = runBrowserCheck(
      qv::test::sourceRoot() / "tests/e2e/browser/console_teleport.mjs",
      {base, std::to_string(travellingPlayer), std::to_string(destinationPlayfield), "console-teleport"});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server->output();
  const auto r = nlohmann::json::parse(run.report);
  EXPECT_EQ(r.at("title"), "Teleport - DU Zurar") << run.report;
  EXPECT_EQ(r.at("heading"), "Teleport Wayfarer");
  // Nothing to submit before a point is picked, and the button looks so.
  EXPECT_EQ(r.at("before").at("disabled"), true) << run.report;
  EXPECT_LT(r.at("before").at("opacity").get<double>(), 1.0) << run.report;
  const auto& chosen = r.at("chosen");
  EXPECT_EQ(chosen.at("playfield"), std::to_string(destinationPlayfield)) << run.report;
  EXPECT_EQ(chosen.at("location"),
            "Lanternport (705): X " + chosen.at("x").get<std::string>() + " Z " + chosen.at("z").get<std::string>());
  EXPECT_EQ(r.at("ready").at("disabled"), false) << run.report;
  EXPECT_EQ(r.at("ready").at("opacity").get<double>(), 1.0);
  EXPECT_EQ(r.at("teleportedURL"), base + "admin/players/" + std::to_string(travellingPlayer) + "/teleport?saved=1");
  EXPECT_EQ(r.at("after").at("title"), "Teleport - DU Zurar");
  EXPECT_EQ(r.at("after").at("status"), "Player teleported.");
  EXPECT_TRUE(r.at("errors").empty()) << run.report;
  EXPECT_EQ(r.at("screenshots").size(), 3u);
  stop();

  // The picked point is stored in the new playfield.
  const auto stored = [&](const char* column) {
    return storedText(fmt::format("SELECT {} FROM characters WHERE id = {}", column, travellingPlayer));
  };
  EXPECT_EQ(stored("playfield"), std::to_string(destinationPlayfield));
  EXPECT_NEAR(std::stod(stored("position_x")), std::stod(chosen.at("x").get<std::string>()), 0.01);
  EXPECT_NEAR(std::stod(stored("position_z")), std::stod(chosen.at("z").get<std::string>()), 0.01);
}

}  // namespace
}  // namespace qv::testing
