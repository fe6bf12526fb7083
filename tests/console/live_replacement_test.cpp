// Every way a live player is replaced from outside its zone's normal flow
// keeps what the replacement cannot know (the connected time, the browser
// token, the next position save, the presence with its stored value, the
// resurrection shock and the regeneration) and ends with saved snapshots
// that match what was stored: the console's character editor and item edit,
// a change of place, leaving the arrival hall and a mission's end.
#include "console/item_edit.hpp"
#include "console/pages.hpp"
#include "gamedata/zone_links.hpp"
#include "geometry/terrain.hpp"
#include "mission_rules/mission_retirement.hpp"
#include "session/arrival_hall.hpp"
#include "session/replacement.hpp"
#include "web/page.hpp"
#include "world/character_record.hpp"

#include "../mission_rules/mission_fixture.hpp"
#include "console_fixture.hpp"

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <string>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct liveReplacementTest : missionZoneTest {
  void SetUp() override {
    // The console's once-loader first, so the console tests of this program
    // find the shipped content loaded as they expect.
    loadShippedGameData();
    missionZoneTest::SetUp();
    auto links = readZoneLinks(embeddedFiles().sub("assets"));
    ASSERT_TRUE(links) << links.error().message();
    zone->zoneLinks = std::make_shared<const zoneLinkTable>(std::move(*links));
    auto ground = readTerrain(embeddedFiles().sub("assets"));
    ASSERT_TRUE(ground) << ground.error().message();
    auto terrain = std::make_shared<terrainTable>();
    for (auto& [pf, t] : *ground) (*terrain)[pf] = std::move(t);
    zone->terrain = terrain;
  }

  static pageRequest postedPage(std::string_view wildcard, std::uint32_t id, std::string body) {
    pageRequest req;
    req.method = "POST";
    req.pathValues.emplace_back(std::string(wildcard), std::to_string(id));
    req.body = std::move(body);
    return req;
  }
};

TEST_F(liveReplacementTest, EveryReplacementKeepsTheSessionStateAndMarksWhatItStored) {
  // Player 1 holds an accepted mission; each case replaces a player of its own.
  addPlayer(1);
  ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(1), missionRequest(1, soloBooth)));
  ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), acceptance(1)));
  const acceptedMission mission = *player(1).missions.at(0);

  struct replacementCase {
    const char* name;
    std::function<void(std::uint32_t id)> place;
    std::function<void(std::uint32_t id)> replace;
  };
  const auto standAt705 = [&](std::uint32_t id) { addPlayer(id, {470, 16, 380}); };
  const std::vector<replacementCase> cases{
      {"the console's character editor", standAt705,
       [&](std::uint32_t id) {
         pageResponse res;
         const pageRequest req = postedPage("character", id, "level=13");
         writeUserEdit(*zone, res, req, readUserEditImports(*zone, req));
         EXPECT_EQ(res.status, 303) << res.body;
         EXPECT_EQ(player(id).level, 13);
       }},
      {"the console's item edit",
       [&](std::uint32_t id) {
         addPlayer(id, {470, 16, 380});
         fillInventory(id, 1);
       },
       [&](std::uint32_t id) {
         const std::uint32_t item = player(id).inventory->Items.at(0).ID;
         const pageRequest req = postedPage("item", item, "count=1");
         pageResponse res;
         auto edit = readItemEdit(req, res);
         ASSERT_TRUE(edit) << res.body;
         readItemImports(*zone, *edit);
         editItemRecord(*zone, res, req, *edit, nullptr);
         EXPECT_EQ(res.status, 303) << res.body;
       }},
      {"a change of place", standAt705,
       [&](std::uint32_t id) {
         userData to = userDataOf(*zone->statTables, player(id));
         to.Position = {460, 16, 370};
         ASSERT_FALSE(updateUser(*zone, to));
         EXPECT_EQ(player(id).position, (vec3{460, 16, 370}));
       }},
      {"leaving the arrival hall",
       [&](std::uint32_t id) {
         addPlayer(id, arrivalHallExits[0], 1, 0, arrivalHallPlayfield);
         player(id).appearance = 1 << 4;
       },
       [&](std::uint32_t id) {
         auto text = leaveArrivalHall(*zone, zone->clients.at(id), 0, 0);
         ASSERT_TRUE(text) << text.error().message();
         EXPECT_EQ(*text, "");
         EXPECT_NE(player(id).playfield, arrivalHallPlayfield);
       }},
      {"a mission's end",
       [&](std::uint32_t id) {
         addPlayer(id, {10, 2, 40}, 10, 1000, mission.world);
       },
       [&](std::uint32_t id) {
         combatOutbox outbox;
         auto moved = endMission(*zone, false, outbox, mission);
         ASSERT_TRUE(moved) << moved.error().message();
         EXPECT_EQ(player(id).playfield, 705u);
       }},
  };

  std::uint32_t id = 10;
  for (const replacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    c.place(id);
    if (HasFatalFailure()) return;
    character& live = player(id);
    live.connectedAt = wallTime{} + 500s;
    live.connectedSeconds = 3600;
    live.savedConnectedSeconds = 3000;
    live.browserTokenHash = "token of " + std::to_string(id);
    live.nextPositionSave = wallTime{} + 700s;
    // Left at 1200 s of the world's running time, stored at 1100 s.
    live.presentAt = 1200;
    live.savedPresentAt = 1100;
    live.resurrectionShock = 3;
    live.regenerationAt = wallTime{} + 900s;
    live.regenerationSeconds = 45;
    c.replace(id);
    if (HasFatalFailure()) return;

    const character& after = player(id);
    EXPECT_EQ(after.connectedAt, wallTime{} + 500s);
    EXPECT_EQ(after.connectedSeconds, 3600);
    EXPECT_EQ(after.savedConnectedSeconds, 3000);
    EXPECT_EQ(after.browserTokenHash, "token of " + std::to_string(id));
    EXPECT_EQ(after.nextPositionSave, wallTime{} + 700s);
    EXPECT_EQ(after.presentAt, 1200);
    EXPECT_EQ(after.savedPresentAt, 1100);
    EXPECT_EQ(after.resurrectionShock, 3u);
    EXPECT_EQ(after.regenerationAt, wallTime{} + 900s);
    EXPECT_EQ(after.regenerationSeconds, 45u);
    EXPECT_EQ(after.savedProfile, profile(*zone->statTables, after));
    EXPECT_EQ(after.savedPosition, currentPosition(after));
    EXPECT_EQ(after.savedVitals, vitals(after));
  }
}

}  // namespace
}  // namespace qv
