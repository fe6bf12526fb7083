// The General page, the statistics, the Players page, and the game clock and
// weather forms: first over the server's own state, then over a running world
// directory with zones, including a stopped one.
#include "console/pages.hpp"
#include "database/value_forms.hpp"
#include "gamedata/load.hpp"
#include "protocol/bytes.hpp"
#include "protocol/environment_packets.hpp"
#include "protocol/later_layout.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "simulation/world_directory.hpp"
#include "web/html.hpp"
#include "world/world_runtime.hpp"

#include "support/ready_client.hpp"
#include "support/scripted_conn.hpp"

#include "../world/runtime_support.hpp"
#include "console_fixture.hpp"

#include <regex>

namespace qv {
namespace {

using namespace std::chrono_literals;
using packetList = std::vector<std::vector<std::uint8_t>>;

// Seeds players, clients and stored rows, requests the console's pages through the front, and
// compares the HTML, the database and the packets that clients were sent. GeneralPages works on
// the single server's own state; RunningWorldPages builds on it with zones that are handed to a
// world runtime. Seeding comes first, then start() or run(), then setUp() for a session, which the
// page requests carry. The clock moves only when a test advances it, so times can be compared
// exactly.
struct GeneralPages : consoleTest {
  std::shared_ptr<character> addPlayer(server& s, std::uint32_t id, std::string name, std::uint32_t playfield) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = std::move(name);
    c->playfield = playfield;
    // The id alone decides the kind: 1'000'001 is counted under NPCs, while 5 and 6 are counted
    // under Players.
    c->npc = id >= 1'000'000;
    s.characters[id] = c;
    return c;
  }
  // A client whose packets are kept; ready and loaded.
  worldClient& attach(server& s, std::uint32_t id, bool later) {
    // The script is empty, so this client sends nothing. The connection is kept in conns as well
    // as in the client, so that sent() can read what the server wrote to it.
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    conns[id] = conn;
    auto c = readyClient(id, conn, later);
    s.clients[id] = c;
    return *c;
  }
  // at() throws for an id that was not attached first, so a mistyped id cannot pass for a client
  // that received nothing.
  std::vector<std::vector<std::uint8_t>> sent(std::uint32_t id) { return splitPackets(conns.at(id)->written()); }
  // A message as client `id` receives it: stamped with its id, translated
  // for the later layout.
  static std::vector<std::uint8_t> received(std::uint32_t id, std::vector<std::uint8_t> packet, bool later,
                                            wallTime at) {
    // Translation comes before the stamp, so the id is written into the bytes that are finally
    // compared.
    if (later) packet = targetPacket(packet, at).value();
    putU32(packet, receiverOffset, id);
    return packet;
  }
  void storePlayer(std::uint32_t id, std::string_view name, std::uint32_t playfield, std::string_view address,
                   std::int64_t seconds, std::string_view last) {
    // A stored player is a row in each of two tables under one id. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, name, playfield));
    ASSERT_FALSE(db->exec("INSERT INTO players (id, last_ip, connected_seconds, last_connected_at) VALUES (?, ?, ?, ?)",
                          id, address, seconds, last));
  }
  // The rows of the Players table, each as its cells' text joined by "|".
  static std::vector<std::string> tableRows(const std::string& body) {
    std::vector<std::string> rows;
    // The eight groups are id, name, title, connection state, address, last connection, connected
    // time and zone. A row whose markup differs is skipped without an error, so it shows up as a
    // missing entry in the caller's comparison.
    static const std::regex row(
        "<tr><td>(\\d+)</td><td><a href='admin/players/\\d+'>(.*?)</a></td>"
        "<td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td></tr>");
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) {
      std::string joined;
      for (std::size_t i = 1; i < it->size(); ++i) joined += (i > 1 ? "|" : "") + (*it)[i].str();
      rows.push_back(joined);
    }
    return rows;
  }
  // Connections by client id, across all zones of a test: attaching the same id twice would
  // replace the first connection.
  std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>> conns;
};

TEST_F(GeneralPages, CountsClockAndWeatherForms) {
  addPlayer(*srv, 5, "Ana", 100);
  addPlayer(*srv, 6, "Bo", 100);
  addPlayer(*srv, 1'000'001, "Grazer", 100);
  attach(*srv, 5, false);
  // Bo is present but his client is not ready, which is why the page shows two players and one
  // connected.
  attach(*srv, 6, false).ready = false;
  // The clock starts at the present moment, so no time has passed and the page shows gameSeconds
  // as it was set.
  srv->clockStarted = clock.wallNow();
  start();
  const std::string session = setUp();

  struct clockCase {
    double seconds;
    std::string shown;
    std::string hour, minute;
  };
  // A game day has 27 hours, or 97200 seconds. 97199 is 26 * 3600 + 59 * 60 + 59, its last second,
  // shown as 26:59; the fraction in 43200.9 is dropped.
  for (const clockCase& c :
       std::vector<clockCase>{{97199, "26:59", "26", "59"}, {0, "00:00", "0", "0"}, {43200.9, "12:00", "12", "0"}}) {
    srv->gameSeconds = c.seconds;
    const auto res = get("/admin", session);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(contains(res.body, "<p>Game time: " + c.shown + "</p>")) << c.shown;
    EXPECT_TRUE(contains(res.body, "name='hour' min='0' max='26' value='" + c.hour + "' required")) << c.shown;
    EXPECT_TRUE(contains(res.body, "name='minute' min='0' max='59' value='" + c.minute + "' required")) << c.shown;
  }
  auto res = get("/admin/", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body,
                       "<h1>General</h1><div class='cards'><div>Players<strong>2</strong></div>"
                       "<div>Connected<strong>1</strong></div><div>Item instances<strong>0</strong></div>"
                       "<div>NPCs<strong>1</strong></div><div>Database + WAL<strong>"))
      << res.body;
  EXPECT_TRUE(contains(res.body, "<div>Database queries / second<strong id='query-rate'>-</strong></div></div>"));
  EXPECT_TRUE(contains(res.body, "<a href='admin' aria-current='page'>General</a>")) << res.body;
  EXPECT_TRUE(contains(res.body, "<option value='' disabled selected>Choose weather</option><option value='1'>Clear"));
  EXPECT_TRUE(contains(res.body, "fetch('admin/stats'"));
  expectConsoleHeaders(res, "/admin");

  // An imposed weather is preselected while it lasts, and only then.
  srv->weather = 3;
  srv->weatherUntil = clock.wallNow() + 300s;
  res = get("/admin", session);
  EXPECT_FALSE(contains(res.body, "Choose weather"));
  EXPECT_TRUE(contains(res.body, "<option value='3' selected>Clouds</option><option value='4'>Fog and clouds"));
  // Exactly 300 seconds later the clock equals weatherUntil, and the weather already counts as
  // over: the end is exclusive.
  clock.advance(300s);
  res = get("/admin", session);
  EXPECT_TRUE(contains(res.body, "Choose weather"));
}

TEST_F(GeneralPages, StatisticsCountEveryStatement) {
  start();
  const std::string session = setUp();
  // The whole body must match, including the three decimals of the time and the final newline.
  static const std::regex shape(R"(\{"queries":(\d+),"time":(\d+\.\d{3})\}\n)");
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < 3; ++i) {
    const auto res = get("/admin/stats", session);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(res.body, m, shape)) << res.body;
    counts.push_back(std::stoull(m[1].str()));
    // Each request's session check is a statement.
    (void)get("/admin/admins", session);
  }
  // Only growth is checked, so the test does not depend on how many statements one request runs.
  EXPECT_LT(counts[0], counts[1]);
  EXPECT_LT(counts[1], counts[2]);
  // Without a session the figures are not shown.
  EXPECT_EQ(get("/admin/stats").status, 303);
}

TEST_F(GeneralPages, PlayersListStoredPlayersWithTheirLiveState) {
  // The extra quarter second shows that the list drops fractions: the rows below end in 14:40:00
  // UTC.
  const wallTime last = wallTime(std::chrono::seconds(1'797'000'000)) + 250ms;  // 2026-12-11 14:40:00.25 UTC
  storePlayer(3, "<b>Cleo</b>", 100, "10.0.0.3", 9, formatDatabaseTime(last));
  // A time in year 1 stands for a player who never connected; the list shows it, like the empty
  // address, as a dash.
  storePlayer(4, "Never", 100, "", 0, "0001-01-01 00:00:00+00:00");
  storePlayer(5, "Stored name", 100, "10.0.0.5", 3725, formatDatabaseTime(last));
  storePlayer(7, "  ", 100, "10.0.0.7", 100, formatDatabaseTime(last));
  // 5 is present in another playfield without a ready client; 7 is connected.
  addPlayer(*srv, 5, "Live name", 4001)->title = "Dr";
  attach(*srv, 5, false).ready = false;
  addPlayer(*srv, 7, "  ", 100);
  attach(*srv, 7, false);
  start();
  const std::string session = setUp();

  // Builds the expected zone text from the loaded game data. An unknown playfield gives an empty
  // name before its number, so the check holds with or without that content.
  const auto zone = [](std::uint32_t playfield) {
    const auto& pfs = gameData().Playfields;
    const auto found = pfs.find(playfield);
    return htmlEscape(fmt::format("{} ({})", found == pfs.end() ? "" : found->second.Name, playfield));
  };
  auto res = get("/admin/players", session);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(contains(res.body, "<h1>Players</h1>"));
  EXPECT_TRUE(contains(res.body, "<th aria-sort='none'><a href='admin/players?dir=asc&amp;sort=Connected+time'>"))
      << res.body;
  // Without a sort parameter the rows come in id order. 3725 seconds is 3600 + 2 * 60 + 5, hence
  // 1h2m5s.
  EXPECT_EQ(tableRows(res.body),
            (std::vector<std::string>{
                "3|&lt;b&gt;Cleo&lt;/b&gt;||Offline|10.0.0.3|2026-12-11 14:40:00 UTC|9s|" + zone(100),
                "4|Never||Offline|-|-|0s|" + zone(100),
                "5|Live name|Dr|Offline|10.0.0.5|2026-12-11 14:40:00 UTC|1h2m5s|" + zone(4001),
                "7|(empty)||Connected|10.0.0.7|2026-12-11 14:40:00 UTC|1m40s|" + zone(100),
            }));

  // Connected time sorts by its seconds: 0, 9, 100, 3725 (as text 1h2m5s
  // would come first).
  res = get("/admin/players?sort=Connected+time", session);
  std::vector<std::string> ids;
  // The id is the text before the first bar of a joined row.
  for (const auto& r : tableRows(res.body)) ids.push_back(r.substr(0, r.find('|')));
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "3", "7", "5"}));
  res = get("/admin/players?sort=Connected+time&dir=desc", session);
  ids.clear();
  for (const auto& r : tableRows(res.body)) ids.push_back(r.substr(0, r.find('|')));
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "7", "3", "4"}));

  // The deletion's redirect names the deleted id: the list says it went.
  for (const auto& [query, line] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"?deleted=4300", "<p role='status'>Player 4300 was deleted.</p>"}, {"?deleted=%3Cb%3E", ""}}) {
    res = get("/admin/players" + query, session);
    EXPECT_EQ(res.status, 200) << query;
    EXPECT_EQ(contains(res.body, "role='status'"), !line.empty()) << query;
    if (!line.empty()) {
      EXPECT_TRUE(contains(res.body, line)) << query << res.body;
    }
  }
}

TEST(PlayerTexts, DurationsAndLastConnection) {
  // Hours are the largest unit, so 108000 seconds stay 30h0m0s instead of becoming a day and six
  // hours. A negative duration is shown as zero.
  const std::vector<std::pair<std::int64_t, std::string>> durations = {
      {0, "0s"},        {45, "45s"},      {60, "1m0s"},        {125, "2m5s"}, {3599, "59m59s"},
      {3600, "1h0m0s"}, {3723, "1h2m3s"}, {108000, "30h0m0s"}, {-5, "0s"}};
  for (const auto& [seconds, shown] : durations) EXPECT_EQ(playerDuration(seconds), shown) << seconds;
  EXPECT_EQ(playerLastConnected("0001-01-01 00:00:00+00:00"), "-");
  EXPECT_EQ(playerLastConnected("not a time"), "-");
  // The time is converted to UTC: 05:06:07 at +0200 is 03:06:07, and the .9 is dropped.
  EXPECT_EQ(playerLastConnected("2026-03-04 05:06:07.9 +0200 +0200"), "2026-03-04 03:06:07 UTC");
}

TEST_F(GeneralPages, TimeAndWeatherFormsAreCheckedFirst) {
  start();
  const std::string session = setUp();
  // Each body breaks one rule: a value just past its range, a negative, a fraction, an empty or
  // missing field, or text that is not plain digits, such as 1e1.
  for (const std::string body : {"hour=27&minute=0", "hour=0&minute=60", "hour=-1&minute=0", "hour=1.5&minute=0",
                                 "hour=&minute=0", "hour=1", "hour=x&minute=1", "hour=1&minute=1e1"}) {
    const auto res = post("/admin/time", body, session);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "Hour must be 0-26 and minute 0-59\n") << body;
  }
  // The accepted values are 1 to 4, so 0 and 5 test both edges.
  for (const std::string body : {"weather=0", "weather=5", "weather=", "weather=2.0", "weather=two", "other=1"}) {
    const auto res = post("/admin/weather", body, session);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "Invalid weather\n") << body;
  }
  // Without a session nothing changes.
  EXPECT_EQ(post("/admin/weather", "weather=2").status, 401);
}

// The same pages over a running world directory with two zones.
struct RunningWorldPages : GeneralPages {
  // The zones by playfield until run() moves them into the runtime. Seeding through part() must
  // therefore be finished before run().
  std::map<std::uint32_t, std::unique_ptr<server>> parts;
  std::shared_ptr<worldRuntime> rt;

  void SetUp() override {
    // The base class creates the server and gives it the clock, both of which are used below.
    GeneralPages::SetUp();
    srv->databaseWriter = world.writer;
    // 48600 seconds is 13 * 3600 + 30 * 60, the 13:30 that the General page is expected to show.
    srv->gameSeconds = 48600;
    srv->clockStarted = clock.wallNow();
  }
  void TearDown() override {
    // The runtime is stopped while the server it was built on still exists, as the base class
    // destroys that server. It is null when a test ended before run() had made one.
    if (rt) rt->stop();
    rt.reset();
    GeneralPages::TearDown();
  }
  server& part(std::uint32_t playfield) {
    auto& zone = parts[playfield];
    // A zone is made on first use with the server's own clock values, so all zones start at the
    // same game time. Later calls return the same zone.
    if (!zone) zone = newZone(*srv, srv->gameSeconds, srv->clockStarted, 0, wallTime{});
    return *zone;
  }
  void run() {
    auto made = newWorldRuntime(*srv, std::move(parts), {});
    ASSERT_TRUE(made) << made.error().message();
    rt = *made;
    // The server gets its world before start() builds the front over it.
    srv->world = rt;
    start();
  }
};

TEST_F(RunningWorldPages, PagesReadEveryZoneAndFailOnceTheWorldStopped) {
  storePlayer(5, "Ana", 100, "", 0, "0001-01-01 00:00:00+00:00");
  storePlayer(8, "Bo", 4001, "", 0, "0001-01-01 00:00:00+00:00");
  addPlayer(part(100), 5, "Ana", 100);
  attach(part(100), 5, false);
  addPlayer(part(4001), 8, "Bo", 4001);
  addPlayer(part(4001), 1'000'002, "Grazer", 4001);
  // A failed ASSERT inside run() returns only from run(), so this check is what ends the test.
  ASSERT_NO_FATAL_FAILURE(run());
  const std::string session = setUp();
  auto res = get("/admin", session);
  ASSERT_EQ(res.status, 200) << res.body;
  // The figures are sums over both zones: Ana is in 100 and Bo in 4001, but only Ana has a client.
  EXPECT_TRUE(contains(res.body, "<div>Players<strong>2</strong></div><div>Connected<strong>1</strong></div>"));
  EXPECT_TRUE(contains(res.body, "<div>NPCs<strong>1</strong></div>"));
  EXPECT_TRUE(contains(res.body, "<p>Game time: 13:30</p>"));
  res = get("/admin/players", session);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto rows = tableRows(res.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("5|Ana||Connected|")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("8|Bo||Offline|")) << rows[1];

  // The session still holds after the stop, so the requests below pass the sign-in and fail at the
  // world itself. TearDown() calls stop() again, which must therefore bear repetition.
  rt->stop();
  for (const char* page : {"/admin", "/admin/players", "/admin/map-players"}) {
    res = get(page, session);
    EXPECT_EQ(res.status, 500) << page;
    EXPECT_EQ(res.body, "use of closed network connection\n") << page;
  }
  for (const char* form : {"/admin/time", "/admin/weather"}) {
    // Both bodies are valid, so the 500 comes from the stopped world and not from the check of the
    // form.
    res = post(form, std::string(form).ends_with("time") ? "hour=1&minute=2" : "weather=1", session);
    EXPECT_EQ(res.status, 500) << form;
    EXPECT_EQ(res.body, "use of closed network connection\n") << form;
  }
}

TEST_F(RunningWorldPages, SettingTheClockStoresItAndTellsEveryReadyClient) {
  addPlayer(part(100), 5, "Ana", 100);
  attach(part(100), 5, true);
  addPlayer(part(4001), 8, "Bo", 4001);
  attach(part(4001), 8, false);
  addPlayer(part(4001), 9, "Cy", 4001);
  // Cy shares Bo's zone but is not ready, so the new time must not reach him.
  attach(part(4001), 9, false).ready = false;
  ASSERT_NO_FATAL_FAILURE(run());
  const std::string session = setUp();
  auto res = post("/admin/time", "hour=26&minute=59", session);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header("Location"), "/admin");
  auto stored = db->queryValue<double>("SELECT game_seconds FROM world WHERE id = 1");
  ASSERT_TRUE(stored && *stored);
  // 26 * 3600 + 59 * 60 is 97140: the form sets whole minutes, with no seconds left over.
  EXPECT_EQ(**stored, 97140);
  auto started = db->queryValue<std::string>("SELECT clock_started FROM world WHERE id = 1");
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(parseRFC3339(**started).value(), clock.wallNow());
  // Comparing the whole list also proves that exactly one packet was sent. Client 5 gets it in the
  // later layout, client 8 untranslated.
  EXPECT_EQ(sent(5), packetList{received(5, gameTimePacket(5, 97140), true, clock.wallNow())});
  EXPECT_EQ(sent(8), packetList{received(8, gameTimePacket(8, 97140), false, clock.wallNow())});
  EXPECT_TRUE(sent(9).empty());
  res = get("/admin", session);
  EXPECT_TRUE(contains(res.body, "<p>Game time: 26:59</p>"));
  // 4 real seconds are one game minute.
  clock.advance(4s);
  // 97140 + 60 is 97200, the full length of the day, so the clock wraps to 00:00 and does not show
  // 27:00.
  res = get("/admin", session);
  EXPECT_TRUE(contains(res.body, "<p>Game time: 00:00</p>")) << res.body;
}

TEST_F(RunningWorldPages, WeatherGoesOnlyToLaterClientsForFiveMinutes) {
  addPlayer(part(100), 5, "Ana", 100);
  attach(part(100), 5, true);
  addPlayer(part(4001), 8, "Bo", 4001);
  attach(part(4001), 8, false);
  ASSERT_NO_FATAL_FAILURE(run());
  const std::string session = setUp();
  const auto res = post("/admin/weather", "weather=2", session);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header("Location"), "/admin");
  // The origin stays 0 and 0 when the game data has no playfield 100, so the expected packet can
  // be built either way.
  std::array<std::uint32_t, 2> origin{};
  if (const auto pf = gameData().Playfields.find(100); pf != gameData().Playfields.end()) origin = pf->second.Origin;
  const auto rain = weatherPacket(5, 2, static_cast<float>(origin[0]), 0, static_cast<float>(origin[1]));
  EXPECT_EQ(rain[messageHeaderSize + 12], 0);  // rain in the client's numbering
  EXPECT_EQ(sent(5), packetList{received(5, rain, true, clock.wallNow())});
  // Bo is ready too, but his client uses the earlier layout and is sent no weather.
  EXPECT_TRUE(sent(8).empty());
  EXPECT_TRUE(contains(get("/admin", session).body, "<option value='2' selected>Rain</option>"));
  clock.advance(300s);
  EXPECT_TRUE(contains(get("/admin", session).body, "Choose weather"));
}

}  // namespace
}  // namespace qv
