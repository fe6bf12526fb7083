// The world map's data: the markers query, warp markers from the links with
// their limit, NPC markers of awake and sleeping zones, the player snapshots
// and the feeds' answers.
#include "console/map_entities.hpp"
#include "console/map_widget.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "simulation/world_directory.hpp"
#include "simulation/zone_population.hpp"
#include "web/admin_players.hpp"

#include "../world/zone_fixture.hpp"
#include "console_fixture.hpp"
#include "support/source_root.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The parse result is taken unchecked, so the texts passed here must be decodable form data; the
// refusals under test come from the map's own query parser, one step later.
formValues mapQuery(std::string_view text) { return formValues::parse(text).value(); }

// Each case goes through the form decoder and then the map's query parser, and the refused ones
// have a single defect. The accepted cases sit on the limits: a viewport 100000 wide and high, and
// view 4294967295, the largest 32-bit value, while 4294967296 is refused.
TEST(MapEntitiesQuery, ViewportAndViewAreChecked) {
  struct queryCase {
    std::string query;
    std::string refusal;  // empty: accepted
  };
  // A valid viewport around the origin, so that the cases built on it can fail just for their
  // view.
  const std::string box = "left=-10&bottom=-20&right=10&top=20";
  // An encoded plus (%2B1) reaches the number parser as +1 and is accepted, while a bare plus
  // decodes to a blank and is refused. The pair -1e308 and 1e308 has two finite edges, but their
  // distance overflows a double to infinity, so checking the edges alone would let it through.
  const std::vector<queryCase> cases = {
      {box + "&view=world", ""},
      {box + "&view=4001", ""},
      {box + "&view=4294967295", ""},
      {"left=0&bottom=0&right=100000&top=100000&view=world", ""},
      {"left=%2B1&bottom=1e2&right=2.5&top=101&view=world", ""},
      {"left=+1&bottom=0&right=10&top=10&view=world", "Invalid viewport"},  // a blank and 1
      {"left=0&bottom=0&right=0&top=10&view=world", "Invalid viewport"},
      {"left=0&bottom=0&right=100001&top=10&view=world", "Invalid viewport"},
      {"left=0&bottom=0&right=10&top=100000.5&view=world", "Invalid viewport"},
      {"left=NaN&bottom=0&right=10&top=10&view=world", "Invalid viewport"},
      {"left=0&bottom=0&right=inf&top=10&view=world", "Invalid viewport"},
      {"left=-1e308&bottom=0&right=1e308&top=10&view=world", "Invalid viewport"},
      {"left=5&bottom=0&right=1&top=10&view=world", "Invalid viewport"},
      {"left=0&bottom=0&right=10&view=world", "Invalid viewport"},
      {"left=0x1&bottom=0&right=10&top=10&view=world", "Invalid viewport"},
      {"left=1 &bottom=0&right=10&top=10&view=world", "Invalid viewport"},
      {box + "&view=0", "Invalid playfield"},
      {box + "&view=4294967296", "Invalid playfield"},
      {box + "&view=-1", "Invalid playfield"},
      {box + "&view=World", "Invalid playfield"},
      {box, "Invalid playfield"},
  };
  for (const queryCase& c : cases) {
    const auto q = parseMapEntitiesQuery(mapQuery(c.query));
    if (c.refusal.empty()) {
      EXPECT_TRUE(q) << c.query << ": " << q.error().message();
    } else {
      // This stops the test instead of going on, because the next line reads the error, which an
      // accepted query does not have.
      ASSERT_FALSE(q) << c.query;
      EXPECT_EQ(q.error().message(), c.refusal) << c.query;
    }
  }
  const auto q = parseMapEntitiesQuery(mapQuery(box + "&view=7&npcs=1&warps=true"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->view.playfield, 7u);
  EXPECT_TRUE(q->npcs);
  EXPECT_FALSE(q->warps);  // only exactly "1"
}

// Runs the warp collection directly on hand-made content and links, without a zone or a server.
// Playfield 100 lies on the world map at offset (1000, 2000); playfield 200 has a name but no
// offset, so its doors have no place in the world view and cannot be the target of a marker there.
struct MapWarps : ::testing::Test {
  MapWarps() {
    content.Playfields[100].Name = "Outer Field";
    content.Playfields[200].Name = "Hall";
    content.MapCoordinates.Playfields[100] = {1000, 2000};
  }
  // The height stays 0 because a marker's point is made of x and z alone. Without a fifth argument
  // the destination door is 0.
  zoneDoor door(std::uint32_t id, float x, float z, std::uint32_t destination, std::uint32_t destinationDoor = 0) {
    zoneDoor d;
    d.ID = id;
    d.Position = {x, 0, z};
    d.Destination = destination;
    d.DestinationDoor = destinationDoor;
    return d;
  }
  // Each call fills a new answer, so markers and the limited flag of an earlier query cannot reach
  // the next one.
  mapEntities collect(std::string_view query) {
    mapEntities out;
    collectMapWarps(content, links, parseMapEntitiesQuery(mapQuery(query)).value(), out);
    return out;
  }
  gameContent content;
  zoneLinkTable links;
};

// In the world view the playfield's offset is added to each point: the door at (10, 20) is
// answered at (1010, 2020). A destination is named even when the door to arrive at does not exist,
// and a target point is given when the arrival can be placed in the same view.
TEST_F(MapWarps, DoorsAndBordersWithTheirDestinations) {
  auto& outer = links["target"][100];
  outer.Doors.push_back(door(1, 10, 20, 200, 7));   // arrives at door 7 of the hall
  outer.Doors.push_back(door(2, 30, 40, 0));        // chosen when used
  outer.Doors.push_back(door(3, 50, 60, 200, 99));  // no such door over there
  // This door carries its own arrival point, so its target needs no door on the other side: (5, 6)
  // becomes (1005, 2006) on the world map.
  zoneDoor own = door(4, 70, 80, 100);
  own.Arrival = zoneArrival{{5, 0, 6}, {}};
  outer.Doors.push_back(own);
  // A border is marked at the middle of its wall: x from 0 to 100 gives 50, answered as (1050,
  // 2000). Its target is the middle of the arrival line: x from 10 to 30 gives 20, answered as
  // (1020, 2010).
  zoneWall wall;
  wall.Start = {0, 0, 0};
  wall.End = {100, 0, 0};
  wall.Destination = 100;
  wall.ArrivalStart = {10, 0, 10};
  wall.ArrivalEnd = {30, 0, 10};
  outer.Walls.push_back(wall);
  // The portal adds no marker: the expected list below ends with the border.
  outer.Portals.push_back(zonePortal{{{0, 0, 0}, {1, 0, 1}, {1, 0, 0}}, 100, 0});
  auto& hall = links["target"][200];
  zoneDoor back = door(7, 1, 2, 100, 1);
  back.Return = true;
  hall.Doors.push_back(back);
  links["source"][100].Doors.push_back(door(9, 11, 21, 200));  // another set is not shown

  // Both sides are parsed before they are compared, so spacing and the order of keys do not
  // matter. The order of the markers does: doors as they were added, then the border.
  mapEntities world = collect("left=0&bottom=0&right=5000&top=5000&view=world&warps=1");
  const auto text = nlohmann::json::parse(mapEntitiesJSON(world));
  EXPECT_EQ(text, nlohmann::json::parse(R"j({"npcs":[],"warps":[
      {"name":"Door","point":[1010,2020],"destination":"Hall (200)"},
      {"name":"Door","point":[1030,2040],"destination":"Dynamic destination"},
      {"name":"Door","point":[1050,2060],"destination":"Hall (200)"},
      {"name":"Door","point":[1070,2080],"destination":"Outer Field (100)","target":[1005,2006]},
      {"name":"Zone border","point":[1050,2000],"destination":"Outer Field (100)","target":[1020,2010]}],
      "limited":false})j"))
      << text.dump();

  // The hall's own view: its return door reads "Entry point" without a target.
  mapEntities inside = collect("left=-10&bottom=-10&right=10&top=10&view=200&warps=1");
  EXPECT_EQ(
      nlohmann::json::parse(mapEntitiesJSON(inside)),
      nlohmann::json::parse(
          R"j({"npcs":[],"warps":[{"name":"Return door","point":[1,2],"destination":"Entry point"}],"limited":false})j"));
  // A door seen from its own playfield's view targets a point only when the
  // destination is in that view too.
  mapEntities own100 = collect("left=0&bottom=0&right=100&top=100&view=100&warps=1");
  // The view of one playfield uses its own coordinates without the offset, so the same five
  // markers fit into 0 to 100. The border's middle at (50, 0) lies exactly on the lower edge.
  ASSERT_EQ(own100.warps.size(), 5u);
  EXPECT_FALSE(own100.warps[0].Target);
  EXPECT_EQ(own100.warps[3].Target, (mapPoint{5, 6}));
  // The viewport's edges count as inside.
  EXPECT_EQ(collect("left=1010&bottom=2020&right=1030&top=2040&view=world&warps=1").warps.size(), 2u);
}

// The limited flag tells that markers were left out, not that the limit was reached: 5000 doors
// are answered in full without it, 6000 are cut to 5000 with it.
TEST_F(MapWarps, AtMostFiveThousandAreAnswered) {
  struct limitCase {
    std::size_t doors;
    std::size_t answered;
    bool limited;
  };
  for (const limitCase& c : std::vector<limitCase>{{5000, 5000, false}, {6000, 5000, true}, {4999, 4999, false}}) {
    auto& doors = links["target"][100].Doors;
    // The three cases share one fixture, so the doors of the case before must go first.
    doors.clear();
    // The doors stand in rows of 100: number 5999 is at (99, 59), on the world map (1099, 2059),
    // so even the largest case fits the viewport queried below. The outside door is added last,
    // after the limit may already be reached, where counting it would set the flag for exactly
    // 5000.
    for (std::size_t i = 0; i < c.doors; ++i)
      doors.push_back(door(static_cast<std::uint32_t>(i), float(i % 100), float(i / 100), 0));
    // Doors outside the viewport are not counted against the limit.
    doors.push_back(door(99999, -500, -500, 0));
    const mapEntities out = collect("left=1000&bottom=2000&right=1100&top=2100&view=world&warps=1");
    EXPECT_EQ(out.warps.size(), c.answered) << c.doors;
    EXPECT_EQ(out.limited, c.limited) << c.doors;
  }
}

// The named character is added to the connected ones, not shown instead of them. It is matched as
// a whole and as written: 12 does not bring in 120, and 012 does not find 12. Of a repeated field
// the first value counts, and offline takes effect for exactly "1".
TEST(MapPlayersFilter, OnlyConnectedUnlessAskedFor) {
  std::vector<mapPlayer> all(3);
  all[0].ID = 3;
  all[0].Connected = true;
  all[1].ID = 12;
  all[2].ID = 120;
  // The ids are collected in the order of the answer, so the comparisons also check that filtering
  // keeps the order of the list.
  const auto ids = [&](std::string_view query) {
    std::vector<std::uint32_t> out;
    for (const auto& p : filterMapPlayers(all, mapQuery(query))) out.push_back(p.ID);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(ids("offline=0&character=0"), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(ids("offline=1"), (std::vector<std::uint32_t>{3, 12, 120}));
  EXPECT_EQ(ids("offline=true"), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(ids("offline=0&character=12"), (std::vector<std::uint32_t>{3, 12}));
  EXPECT_EQ(ids("character=012"), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(ids("character=120&character=12"), (std::vector<std::uint32_t>{3, 120}));
}

// Zones over the fixture's database: an awake one, and one of a world with
// population definitions whose population sleeps.
struct MapZones : zoneTest {
  // Playfield 950 gets the world map offset (100, 200). Playfield 951, used by the tests below,
  // gets none and can be seen just in its own view.
  void SetUp() override {
    zoneTest::SetUp();
    content.Playfields[950].Name = "Proving Field";
    content.MapCoordinates.Playfields[950] = {100, 200};
  }
  // A playfield with one group of three NPCs at (100 + 10i, 5, 200).
  void definePopulation() {
    NPCPlayfield& pf = content.ZoneFiles.emplace_back();
    pf.ID = 950;
    pf.Districts.resize(1);
    pf.Districts[0].Name = "north";
    NPCGroup& g = pf.Districts[0].Groups.emplace_back();
    g.ID = "950/district/0/a";
    g.TemplateCode = g.ID;
    g.Name = "Grazer";
    g.MonsterData = 4321;
    g.Appearance = 6 << 4;
    g.Levels = {3, 4};
    // Both status texts are the keys under which the evidence is entered further down, so they
    // have to change together.
    g.PlacementStatus = "authored_point";
    g.AppearanceStatus = "inferred_species";
    for (int i = 0; i < 3; ++i) g.Positions.push_back({100.0f + 10 * i, 5, 200});
    // The list keeps a pointer to the entry inside ZoneFiles, so that entry must stay in place
    // while the definitions are in use.
    content.NPCPlayfields.push_back(&pf);
    content.NPCPopulationEvidence.AppearanceStatuses["inferred_species"].Confidence = "authored";
    content.NPCPopulationEvidence.PlacementStatuses["authored_point"].Confidence = "authored";
    // The definitions must be complete before they are prepared. A failed assertion leaves just
    // this function, which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(preparePopulations(*zone));
    zone->playfield = 950;
  }
  // Runs the zone's command in place, without a world to pass it on, and returns its markers by
  // NPC id.
  std::map<std::uint32_t, mapMarker> npcMarkers(std::string_view query) {
    zoneMapNPCs command(content, parseMapEntitiesQuery(mapQuery(query)).value());
    EXPECT_FALSE(command.execute(*zone));
    return command.markers;
  }
};

// Counting and marking must work from definitions or stored rows while the population is not
// loaded. The checks of populationLoaded and of the number of characters show that asking did not
// wake the zone.
TEST_F(MapZones, ASleepingZoneIsReadFromStorageWithoutWaking) {
  ASSERT_NO_FATAL_FAILURE(definePopulation());
  zone->characters[5] = std::make_shared<character>();
  zone->characters[5]->id = 5;
  zone->characters[5]->playfield = 950;
  ASSERT_FALSE(zone->populationLoaded);

  zoneAdminCounts counts;
  ASSERT_FALSE(counts.execute(*zone));
  EXPECT_EQ(counts.counts.players, 1u);
  EXPECT_EQ(counts.counts.npcs, 3u);
  auto markers = npcMarkers("left=0&bottom=0&right=500&top=500&view=world");
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers.at(1'000'000).Name, "Grazer");
  // The first NPC stands at (100, 200), and the offset (100, 200) moves it to (200, 400).
  EXPECT_EQ(markers.at(1'000'000).Point, (mapPoint{200, 400}));
  EXPECT_EQ(npcMarkers("left=0&bottom=0&right=500&top=500&view=951").size(), 0u);
  // Here the viewport is in the playfield's own coordinates: the NPCs stand at x 100, 110 and 120,
  // and a left edge of 105 drops the first.
  EXPECT_EQ(npcMarkers("left=105&bottom=0&right=500&top=500&view=950").size(), 2u);
  EXPECT_FALSE(zone->populationLoaded);
  EXPECT_EQ(zone->characters.size(), 1u);

  // Once woken the population is stored; asleep again, the stored rows are
  // read: a dead NPC is counted but not shown.
  ASSERT_FALSE(activatePopulation(*zone));
  ASSERT_TRUE(zone->populationLoaded);
  // A new zone takes the place of the woken one, so what it answers about the NPCs has to come
  // from the database. Its playfield is set again before it is asked.
  zone = emptyZone(*zone);
  zone->playfield = 950;
  // The NPC dies in its stored row alone, so its missing marker proves that the row was read and
  // not the definitions, which would still give three.
  ASSERT_FALSE(db->exec("UPDATE characters SET health = 0 WHERE id = 1000001"));
  zoneAdminCounts again;
  ASSERT_FALSE(again.execute(*zone));
  EXPECT_EQ(again.counts.npcs, 3u);
  markers = npcMarkers("left=0&bottom=0&right=500&top=500&view=world");
  EXPECT_EQ(markers.size(), 2u);
  EXPECT_FALSE(markers.contains(1'000'001));
  EXPECT_FALSE(zone->populationLoaded);
}

// The dead NPC stands inside the viewport, at (130, 240) on the world map, so it is missing for
// its health and not for its place.
TEST_F(MapZones, AnAwakeZoneShowsItsLivingNPCs) {
  addNPC(1'000'010, 950, {10, 0, 20});
  addNPC(1'000'011, 950, {30, 0, 40})->health = 0;
  addNPC(1'000'012, 951, {10, 0, 20});  // no offsets: not on the world map
  const auto markers = npcMarkers("left=0&bottom=0&right=500&top=500&view=world");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers.at(1'000'010).Name, "Sentry 1000010");
  EXPECT_EQ(markers.at(1'000'010).Point, (mapPoint{110, 220}));
  EXPECT_EQ(npcMarkers("left=0&bottom=0&right=500&top=500&view=951").size(), 1u);
}

// Snapshots are taken from characters the zone goes on using, so the predicted place of a walking
// player may appear in the snapshot but must not be written back.
TEST_F(MapZones, SnapshotsShowLiveStateWithoutChangingIt) {
  auto links = std::make_shared<zoneLinkTable>();
  zoneDoor d;
  d.ID = 3;
  d.Position = {1, 2, 3};
  (*links)["target"][950].Doors.push_back(d);
  zone->zoneLinks = links;
  // The ids are added out of order, while the snapshots are expected by rising id.
  for (std::uint32_t id : {9u, 4u, 6u}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "p" + std::to_string(id);
    c->playfield = 950;
    c->position = {10, 0, 10};
    c->rotation = {0, 0, 0, 1};
    zone->characters[id] = c;
  }
  // An NPC among the characters: three snapshots are expected, so it must be left out.
  addNPC(1'000'001);
  zone->characters[4]->returnDoor = doorOrigin{950, 3};
  zone->characters[6]->returnDoor = doorOrigin{950, 8};  // no such door
  connect(4);
  // A client that is not ready yet does not count as connected.
  connect(6).ready = false;
  // 9 walks forward.
  playerMovement walk;
  walk.velocity = {0, 0, 5};
  walk.forward = 1;
  // The movement is stamped before the clock advances, so one second of walking lies between it
  // and the snapshot.
  walk.updatedAt = now();
  zone->characters[9]->movement = box<playerMovement>::of(walk);
  connect(9);
  clk.advance(1s);
  // A copy from before the snapshot: it feeds the expected prediction and shows afterwards whether
  // the live character was touched.
  const character before = *zone->characters[9];

  const auto shots = mapPlayerSnapshots(*zone);
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0].ID, 4u);
  EXPECT_TRUE(shots[0].Connected);
  EXPECT_EQ(shots[0].Zone, "Proving Field");
  ASSERT_TRUE(shots[0].Entrance);
  EXPECT_EQ(shots[0].Entrance->Playfield, 950u);
  EXPECT_EQ(shots[0].Entrance->Position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(shots[1].ID, 6u);
  EXPECT_FALSE(shots[1].Connected);
  EXPECT_FALSE(shots[1].Entrance);
  EXPECT_EQ(shots[2].ID, 9u);
  EXPECT_EQ(shots[2].Position, predictedPosition(movementTablesOf(*zone), before, now()));
  // Without this the comparison above could also pass if the prediction simply returned the stored
  // position.
  EXPECT_NE(shots[2].Position, before.position);
  // The live character is left as it was.
  EXPECT_EQ(zone->characters[9]->position, before.position);
  EXPECT_EQ(zone->characters[9]->movement->updatedAt, before.movement->updatedAt);
}

struct MapFeeds : consoleTest {};

// The names of the NPC and the player contain markup, so the answers show that the JSON escapes
// it. The player has no connection and appears just when offline players are asked for.
TEST_F(MapFeeds, PageScriptAndAnswers) {
  auto npc = std::make_shared<character>();
  npc->id = 1'000'001;
  npc->npc = true;
  npc->health = 10;
  npc->name = "<Grazer & co>";
  npc->playfield = 4001;
  srv->characters[npc->id] = npc;
  auto player = std::make_shared<character>();
  player->id = 12;
  player->name = "<img src=x onerror=alert(1)>";
  srv->characters[player->id] = player;
  start();
  const std::string session = setUp();

  auto res = get("/admin/map", session);
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<div class='map-page'><h1>Map</h1><div data-world-map data-character='0'><p>"));
  EXPECT_TRUE(contains(res.body,
                       "<canvas data-map-canvas width='1000' height='480' aria-label='World and player map'>"
                       "</canvas></div><script src='admin/control-map.js' defer></script></div></main>"));
  EXPECT_FALSE(contains(res.body, "data-map-teleport"));
  std::string widget;
  htmlWriter w(widget);
  // With a character id the widget offers the teleport form for that character; the map page, with
  // character 0, does not.
  controlMap(w, 77);
  EXPECT_TRUE(contains(widget, "<form method='post' action='admin/players/77/teleport' data-map-teleport>"));

  // The script is the asset file as it stands in the source tree, packed into the archive.
  std::ifstream scriptFile(test::sourceRoot() / "server/assets/console/control-map.js", std::ios::binary);
  const std::string script{std::istreambuf_iterator<char>(scriptFile), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(contains(script, "function QVMap("));
  for (const char* path : {"/admin/control-map.js", "/status/map.js"}) {
    // The path under /admin is asked with the session and the one under /status without, and both
    // must give the same bytes.
    res = get(path, path[1] == 'a' ? session : "");
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(res.body, script) << path;
  }
  EXPECT_EQ(get("/admin/control-map.js").status, 303);

  res = get("/admin/map-players?offline=1", session);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_TRUE(contains(res.body, R"("name":"\u003cimg src=x onerror=alert(1)\u003e")")) << res.body;
  EXPECT_TRUE(res.body.ends_with("]}\n"));
  EXPECT_EQ(get("/admin/map-players", session).body, "{\"players\":[]}\n");

  struct entitiesCase {
    std::string query;
    int status;
    std::string body;
  };
  // Too wide a viewport is no error: from -10 to 1991 is 2001, above the 2000 up to which NPCs are
  // looked up, so the answer is 200 with an empty list although the NPC stands inside.
  const std::vector<entitiesCase> cases = {
      {"left=0&bottom=0&right=0&top=10&view=world", 400, "Invalid viewport\n"},
      {"left=0&bottom=0&right=10&top=10&view=0", 400, "Invalid playfield\n"},
      {"left=-10&bottom=-10&right=10&top=10&view=4001&npcs=1", 200,
       "{\"npcs\":[{\"name\":\"\\u003cGrazer \\u0026 co\\u003e\",\"point\":[0,0]}],\"warps\":[],\"limited\":false}\n"},
      {"left=-10&bottom=-10&right=1991&top=10&view=4001&npcs=1", 200, "{\"npcs\":[],\"warps\":[],\"limited\":false}\n"},
  };
  for (const entitiesCase& c : cases) {
    res = get("/admin/map-entities?" + c.query, session);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
}

TEST_F(MapFeeds, LargeViewportsAskNoZone) {
  // A stopped world: any zone asked would answer 500.
  auto made = newWorldRuntime(*srv, {}, {});
  ASSERT_TRUE(made) << made.error().message();
  srv->world = *made;
  (*made)->stop();
  start();
  const std::string session = setUp();
  auto res = get("/admin/map-entities?left=0&bottom=0&right=2001&top=10&view=world&npcs=1", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"npcs\":[],\"warps\":[],\"limited\":false}\n");
  // Exactly 2000 is still looked up, so this request reaches the stopped world and fails, which
  // also shows that the answer above came without asking a zone.
  res = get("/admin/map-entities?left=0&bottom=0&right=2000&top=10&view=world&npcs=1", session);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "use of closed network connection\n");
}

}  // namespace
}  // namespace qv
