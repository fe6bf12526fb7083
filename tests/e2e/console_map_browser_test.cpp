// The world map in a real browser: the console map draws its tiles and the
// connected player, a click on the player opens its page, and the status
// page's roster lists the player; a name that is markup stays text and opens
// no dialog.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"

#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

using ConsoleMapBrowser = worldE2E;

TEST_F(ConsoleMapBrowser, TilesPlayersAndAMarkupName) {
  QV_SKIP_WITHOUT_BROWSER();
  const std::string name = "<img src=x onerror=alert(1)>";
  const std::string password = "correct horse";
  const std::uint32_t id = 41;
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(
        storeCharacter(*db, id, name, password,
                       {{"playfield", 950}, {"position_x", 50.0}, {"position_y", 14.75}, {"position_z", 50.0}}));
    ASSERT_FALSE(db->close());
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(list(name, password));
  gameClient client = enterReady(id);

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.http) + "/";
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/console_map.mjs",
                                         {base, "console-map", std::to_string(id)});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server->output();
  const auto r = nlohmann::json::parse(run.report);
  const auto& map = r.at("map");
  EXPECT_EQ(map.at("status"), "1 connected players.") << run.report;
  EXPECT_GT(map.at("tiles").get<int>(), 0);
  EXPECT_EQ(map.at("failed"), 0);
  // The fitted world shows imagery on a good part of the canvas, not the bare background.
  EXPECT_GT(map.at("painted").get<int>(), map.at("samples").get<int>() / 4) << run.report;
  EXPECT_EQ(map.at("name"), name);
  EXPECT_EQ(map.at("connected"), true);
  EXPECT_EQ(map.at("views").at(0), "Tessaly");
  EXPECT_EQ(map.at("finds").at(0), "Choose a zone");
  EXPECT_GT(map.at("finds").size(), 1u);
  EXPECT_EQ(r.at("clickedURL"), base + "admin/players/" + std::to_string(id));
  const auto& status = r.at("status");
  ASSERT_EQ(status.at("roster").size(), 1u) << run.report;
  EXPECT_TRUE(status.at("roster").at(0).get<std::string>().starts_with(name + " (")) << run.report;
  EXPECT_EQ(status.at("images"), 0);
  EXPECT_EQ(status.at("total"), "1 player online");
  EXPECT_TRUE(r.at("dialogs").empty()) << run.report;
  EXPECT_TRUE(r.at("errors").empty()) << run.report;
  EXPECT_EQ(r.at("screenshots").size(), 2u);
  client.close();
}

// Nine players on one spot: their names are stacked in one column, none drawn
// over another, and the crowd shows its first names and how many more stand
// there instead of a column as long as the crowd.
TEST_F(ConsoleMapBrowser, NamesOfPlayersOnOneSpotDoNotOverlap) {
  QV_SKIP_WITHOUT_BROWSER();
  const std::uint32_t first = 41;
  const int crowd = 9;
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (int i = 0; i < crowd; ++i) {
      ASSERT_NO_FATAL_FAILURE(
          storeCharacter(*db, first + i, "Crowdmember" + std::to_string(i), "pikes",
                         {{"playfield", 950}, {"position_x", 50.0}, {"position_y", 14.75}, {"position_z", 50.0}}));
    }
    ASSERT_FALSE(db->close());
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(list("Crowdmember0", "pikes"));
  gameClient client = enterReady(first);

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.http) + "/";
  const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/console_map_crowd.mjs",
                                         {base, "console-map-crowd", std::to_string(crowd)});
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server->output();
  const auto r = nlohmann::json::parse(run.report);
  // Every label placed (warp destinations too), and those of the crowd.
  const auto& labels = r.at("labels");
  std::vector<std::string> crowdLines;
  for (const auto& l : labels) {
    const std::string text = l.at("text");
    if (text.starts_with("Crowdmember") || text.starts_with("+")) crowdLines.push_back(text);
  }
  ASSERT_EQ(crowdLines.size(), 6u) << run.report;
  EXPECT_EQ(crowdLines.front(), "Crowdmember0") << run.report;  // connected, so without " (offline)"
  EXPECT_EQ(crowdLines.back(), "+4 more here") << run.report;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t k = i + 1; k < labels.size(); ++k) {
      const auto& a = labels.at(i);
      const auto& b = labels.at(k);
      const bool across = a.at("x").get<double>() < b.at("x").get<double>() + b.at("w").get<double>() &&
                          b.at("x").get<double>() < a.at("x").get<double>() + a.at("w").get<double>();
      const bool down = std::abs(a.at("y").get<double>() - b.at("y").get<double>()) < 14.0;
      EXPECT_FALSE(across && down) << a << " over " << b;
    }
  }
  EXPECT_TRUE(r.at("errors").empty()) << run.report;
  client.close();
}

}  // namespace
}  // namespace qv::testing
