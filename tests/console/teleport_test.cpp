// A player's teleport behind the real front: the page with the map, spawn
// points spread over four places, map points on the terrain, refusals, an
// in-place move that the client and its viewers see without a reload, and
// moves through a reload or, offline, only stored.
#include "player_edit_fixture.hpp"

#include "geometry/terrain.hpp"
#include "protocol/message_types.hpp"

namespace qv {
namespace {

// Moves players through the console's teleport form and checks the result in the zone, in the
// database and in the packets sent to clients. A post with only a playfield goes to a spawn point,
// one with x and z to that point on the terrain. A ready client that stays in its playfield is
// moved in place; another playfield or a loading client means a reload, and without a client the
// new place is only stored. The constant is the first spawn place of playfield 950, from which the
// other three are offset along z.
constexpr vec3 provingSpawn{52.625f, 14.75f, 56.875f};

struct Teleport : livePlayerTest {
  void SetUp() override {
    livePlayerTest::SetUp();
    // Playfield 950 is flat ground 14 units high over 0 … 100 on both axes.
    auto table = std::make_shared<terrainTable>();
    // Only playfield 950 gets terrain here, which is why map points in 952 are refused below.
    terrain& flat = (*table)[950];
    flat.width = flat.height = flat.boundsWidth = flat.boundsHeight = 10;
    flat.spacing = 10;
    flat.scale = 1;
    // Ten cells a side have eleven corner points, hence 11 * 11 heights. Ten cells of spacing 10
    // give the 100 units that bound valid coordinates.
    flat.heights.assign(11 * 11, 14);
    srv->terrain = table;
  }
  // The stored place as the database prints it, "playfield x y z", so whole numbers end in ".0".
  // The result is empty if the character has no row.
  std::string storedPlace(std::uint32_t id) {
    std::string out;
    EXPECT_FALSE(db->forEach(
        fmt::format("SELECT playfield, position_x, position_y, position_z FROM characters WHERE id = {}", id),
        [&](const statement& row) {
          out = fmt::format("{} {} {} {}", row.text(0), row.text(1), row.text(2), row.text(3));
          // An empty error tells forEach that the row was handled.
          return error();
        }));
    return out;
  }
};

TEST_F(Teleport, ThePageShowsTheMapWithTheForm) {
  addPlayer(5);
  srv->characters.at(5)->name = "Ha<l>e";
  startConsole();
  httpResponse res = get("/admin/players/5/teleport?saved=1", session);
  ASSERT_EQ(res.status, 200) << res.body;
  expectConsoleHeaders(res, "teleport page");
  for (const std::string_view part : {
           "<title>Teleport - ",
           "<div class='map-page'><p><a href='admin/players/5'>Back to player</a></p><h1>Teleport Ha&lt;l&gt;e</h1>"
           "<p role='status'>Player teleported.</p><div data-world-map data-character='5'>",
           "<form method='post' action='admin/players/5/teleport' data-map-teleport>",
           "<script src='admin/control-map.js' defer></script></div></main></body></html>",
       })
    EXPECT_TRUE(contains(res.body, part)) << part;
  res = get("/admin/players/5/teleport?saved=yes", session);
  EXPECT_FALSE(contains(res.body, "Player teleported.")) << "only saved=1";
  EXPECT_EQ(get("/admin/players/9/teleport", session).status, 404);
  EXPECT_EQ(get("/admin/players/x/teleport", session).status, 400);
}

TEST_F(Teleport, SpawnPointsOfTheTrainingFieldAreSpreadOverFourPlaces) {
  // Five players come from another playfield and the sixth already stands in 950, so both kinds of
  // move draw from the same run of spawn places.
  for (std::uint32_t id = 1; id <= 5; ++id) addPlayer(id, {}, 952, {60, 20, 60});
  addPlayer(6, {}, 950, {10, 14.5f, 10});
  startConsole();
  for (std::uint32_t id = 1; id <= 6; ++id) {
    const httpResponse res = post(fmt::format("/admin/players/{}/teleport", id), "playfield=950", session);
    ASSERT_EQ(res.status, 303) << res.body;
    EXPECT_EQ(res.header("Location"), fmt::format("/admin/players/{}/teleport?saved=1", id));
  }
  // The places go round in steps of 3 along z: player 4 lands at 56.875 + 9 = 65.875, player 5 is
  // back at 56.875 and player 6 at 59.875.
  const float raised[] = {0, 3, 6, 9, 0, 3};
  for (std::uint32_t id = 1; id <= 6; ++id) {
    const character& c = *srv->characters.at(id);
    EXPECT_EQ(c.playfield, 950u) << id;
    EXPECT_FLOAT_EQ(c.position[0], provingSpawn[0]) << id;
    EXPECT_FLOAT_EQ(c.position[2], provingSpawn[2] + raised[id - 1]) << id;
    EXPECT_FALSE(c.returnDoor) << id;
    EXPECT_EQ(storedPlace(id), fmt::format("950 52.625 {} {}", c.position[1], provingSpawn[2] + raised[id - 1]));
  }
}

TEST_F(Teleport, BadRequestsAreRefused) {
  addPlayer(5);
  startConsole();
  struct refusal {
    std::string body;
    int status;
    std::string text;
  };
  const std::string map = "Map teleport requires outdoor terrain and valid X/Z coordinates";
  // A spawn move needs neither coordinate, a map move needs both, finite and numeric. "+950"
  // decodes to a blank and 950 and is no playfield number. 952 is known but has no terrain, and
  // x=150 lies beyond the 100 units of 950.
  for (const refusal& r : std::vector<refusal>{
           {"", 400, "Unknown playfield"},
           {"playfield=abc", 400, "Unknown playfield"},
           {"playfield=4242", 400, "Unknown playfield"},
           {"playfield=+950", 400, "Unknown playfield"},
           {"playfield=950&x=20", 400, map},
           {"playfield=950&z=20", 400, map},
           {"playfield=950&x=20&z=north", 400, map},
           {"playfield=950&x=inf&z=20", 400, map},
           {"playfield=952&x=20&z=20", 400, map},
           {"playfield=950&x=150&z=20", 400, "Coordinates are outside this playfield's terrain"},
       }) {
    const httpResponse res = post("/admin/players/5/teleport", r.body, session);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body, r.text + "\n") << r.body;
  }
  // After all the refusals the player still stands where it was added.
  EXPECT_FLOAT_EQ(srv->characters.at(5)->position[2], provingSpawn[2]);
  EXPECT_EQ(post("/admin/players/9/teleport", "playfield=950", session).status, 404);
}

TEST_F(Teleport, AnInPlaceMoveIsSeenWithoutAReload) {
  auto mover = addPlayer(5, {}, 950, {10, 14.5f, 10});
  addPlayer(6, {}, 950, {12, 14.5f, 12});
  addPlayer(7, {}, 950, {90, 14.5f, 90});
  // A facing other than the default, a return door and a follow target are set so that the test
  // can tell what the move keeps from what it clears.
  mover->rotation = {0, 0.6f, 0, 0.8f};
  mover->returnDoor = doorOrigin{952, 3};
  mover->followTarget = 6;
  online(5, {6});
  online(6, {5});
  online(7);  // does not see the mover
  startConsole();
  const httpResponse res = post("/admin/players/5/teleport", "playfield=950&x=40&z=30", session);
  ASSERT_EQ(res.status, 303) << res.body;
  // Still the same object, so the character was changed where it is and not replaced as a reload
  // might do.
  EXPECT_EQ(srv->characters.at(5), mover);
  EXPECT_FLOAT_EQ(mover->position[0], 40);
  EXPECT_FLOAT_EQ(mover->position[2], 30);
  EXPECT_EQ(mover->rotation, (quaternion{0, 0.6f, 0, 0.8f})) << "facing kept";
  EXPECT_FALSE(mover->returnDoor);
  EXPECT_EQ(mover->followTarget, 0u);
  // The first nine characters cover the playfield and x only; height and z are left out.
  EXPECT_EQ(storedPlace(5).substr(0, 9), "950 40.0 ");
  // The mover's own client is checked along with the one that sees it; both must get the same pair
  // of messages.
  for (std::uint32_t viewer : {5u, 6u}) {
    const auto packets = received(viewer);
    std::vector<std::uint32_t> types;
    for (const auto& p : packets) types.push_back(editedTypeOf(p));
    // The types stand in the same order as the packets, so the position found here also picks out
    // the packet itself.
    const auto follow = std::ranges::find(types, followMessage);
    ASSERT_NE(follow, types.end()) << viewer;
    const auto& f = packets[std::size_t(follow - types.begin())];
    EXPECT_EQ(getU32(f, 28), 5u) << "the mover's follow";
    // The movement must come directly after the follow message. If the follow is the last packet,
    // 0 is compared, so the end is never dereferenced.
    ASSERT_EQ(std::next(follow) != types.end() ? *std::next(follow) : 0u, movementMessage) << viewer;
    EXPECT_EQ(std::ranges::count(types, teleportMessage), 0) << viewer;
  }
  EXPECT_TRUE(received(7).empty()) << "a client that does not see the mover hears nothing";
}

TEST_F(Teleport, OtherPlayfieldsLoadingClientsReloadAndOfflinePlayersAreStored) {
  addPlayer(5, {}, 952, {60, 20, 60});
  online(5);
  addPlayer(6, {}, 950, {10, 14.5f, 10});
  // Same playfield as its target, but the client is still loading, so it has to take the reload
  // path.
  online(6).loading = true;
  addPlayer(7, {}, 950, {10, 14.5f, 10});
  startConsole();
  ASSERT_EQ(post("/admin/players/5/teleport", "playfield=950", session).status, 303);
  // Exactly two packets, beginning with the teleport message that the in-place move must not send.
  EXPECT_EQ(typesSent(5), (std::vector<std::uint32_t>{teleportMessage, 0}));
  ASSERT_EQ(post("/admin/players/6/teleport", "playfield=950&x=20&z=20", session).status, 303);
  EXPECT_EQ(typesSent(6), (std::vector<std::uint32_t>{teleportMessage, 0}));
  ASSERT_EQ(post("/admin/players/7/teleport", "playfield=950&x=20&z=30", session).status, 303);
  // Player 7 has no client, so the database is what shows the move. The height is half a unit
  // above the ground at 14.
  EXPECT_EQ(storedPlace(7), "950 20.0 14.5 30.0");
  EXPECT_EQ(srv->characters.at(6)->rotation, (quaternion{0, 0, 0, 1}));
}

}  // namespace
}  // namespace qv
