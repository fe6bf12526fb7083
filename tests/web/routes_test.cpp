// The public and console route tables as one handler: the administrator
// gate, cross-origin protection, the ban check, redirects, tiles, the server
// list, HEAD on every GET route and the answers during the stop.
#include "web/routes.hpp"

#include "database/world_fixture.hpp"
#include "web/admin_gate.hpp"
#include "web/guards.hpp"
#include "simulation/simulation.hpp"

#include "serve.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::makeRequest;

// Sends requests straight into the handler built from the server and the web front, without a
// socket, and checks the status, body and headers that come back. The fixture gives each Routes
// test a new server with a database, a manual clock, two stored sessions and a few in-memory
// assets. A test first brings that state to where it needs it, then calls handler(), then passes
// targets to serve(). Settings such as the base URL are therefore changed before handler() runs.
// One plain test checks the choice of client address without any handler.
constexpr std::int64_t now = 1'800'000'000;  // the manual clock's wall time

struct Routes : worldTest {
  std::unique_ptr<server> srv = newServer();
  manualClock clock;
  netRuntime net{2};
  webFront front;

  void SetUp() override {
    // The base fixture has to be set up first, because db, handed to the server below, comes from
    // it.
    worldTest::SetUp();
    srv->db = db;
    srv->clock = &clock;
    // Both ports come back in the expected dimensions.txt text: 7500 as ports= and 8080 inside the
    // messages URL.
    srv->loginPort = 7500;
    srv->httpPort = 8080;
    srv->baseURL = "/";
    // The two sessions below refer to this administrator by id 1. exec gives a true value on
    // failure, hence ASSERT_FALSE.
    ASSERT_FALSE(
        srv->db->exec("INSERT INTO admin_users (id, username, password_salt, password_hash) "
                      "VALUES (1, 'root', X'00', X'00')"));
    addSession("valid", 1, now + 60);
    // The expiry equals the clock's time exactly. The gate test expects a refusal for it, so a
    // session counts only while its expiry is still ahead, and the last second is not included.
    addSession("expired", 1, now);
    // Tiles are requested by their path below maps/: zones/1/0_0.png under map-assets is
    // maps/zones/1/0_0.png here. Renaming an entry breaks the rows that expect its bytes, such as
    // "ICO".
    front.assets = embeddedFS::fromFiles({
        {"maps/manifest.json", "{}"},
        {"maps/zones/1/0_0.png", "PNG"},
        {"favicon.ico", "ICO"},
        {"vorlund-assets-14.9.1/version.id", " 14.9.1\n"},
    });
  }
  void TearDown() override {
    // The server holds plain pointers to the clock and uses the base fixture's database, so it
    // goes before either of them. Left to the destructors, it would outlive the clock, which is
    // declared after it.
    srv.reset();
    worldTest::TearDown();
  }
  // The table keeps only the token's hash, while the cookie carries the token itself, so the gate
  // can find a row only by hashing the cookie's value in the same way. The ASSERT leaves this
  // helper alone, not the calling test.
  void addSession(std::string_view token, int admin, std::int64_t expires) {
    const auto hash = sessionTokenHash(token);
    ASSERT_FALSE(srv->db->exec("INSERT INTO admin_sessions (token_hash, admin_id, expires_at) VALUES (?, ?, ?)", hash,
                               admin, expires));
  }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. A failed build is
  // recorded with its error text and gives an empty handler, so the requests that follow mean
  // nothing.
  httpHandler handler() {
    auto h = serverHTTPHandler(*srv, front);
    EXPECT_TRUE(h) << h.error();
    return h ? *h : httpHandler{};
  }
  httpResponse serve(const httpHandler& h, std::string method, std::string target,
                     std::vector<httpHeader> headers = {}) {
    return testing::serveOnce(net, h, makeRequest(std::move(method), std::move(target), std::move(headers)));
  }
};

// The session cookie stands second in a single Cookie header, so the gate has to pick qv_admin out
// of several pairs.
const std::vector<httpHeader> signedIn = {{"Cookie", "theme=dark; qv_admin=valid"}};

void expectSecurityHeaders(const httpResponse& res, const std::string& shown) {
  EXPECT_EQ(res.header("Cache-Control"), "no-store") << shown;
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << shown;
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << shown;
  EXPECT_EQ(res.header("Referrer-Policy"), "same-origin") << shown;
}

// The rows pin the order of the checks: cross-origin protection first, then the session, then the
// route. Without a session a POST gets 401 with a text, while GET and HEAD are sent to the login
// page with 303.
TEST_F(Routes, TheAdministratorGate) {
  const httpHandler h = handler();
  struct gateCase {
    std::string method;
    std::string target;
    std::vector<httpHeader> headers;
    int status;
    std::string body;  // "" when not compared
  };
  // A 501 here is a success of the gate: the request got through and reached a known route. Player
  // ids must fit 32 unsigned bits, so 4294967295 passes while 4294967296 and -1 give 400. Deletion
  // differs: an id that is not a number, 0 or 1000000 gives 404, and only an acceptable one such
  // as 12 gets as far as the missing world and its 503.
  const std::vector<gateCase> cases = {
      {"POST", "/admin/players/12", {}, 401, "Administrator login required\n"},
      {"POST", "/admin/sql", {{"Cookie", "qv_admin=unknown"}}, 401, "Administrator login required\n"},
      {"POST", "/admin/sql", {{"Cookie", "qv_admin=expired"}}, 401, "Administrator login required\n"},
      {"GET", "/admin/players/12", {}, 303, ""},
      {"HEAD", "/admin", {}, 303, ""},
      {"GET", "/admin/", {{"Cookie", "qv_admin=expired"}}, 303, ""},
      // The login page passes the gate without a session.
      {"POST", "/admin/login", {}, 501, ""},
      // Cross-site requests are refused before the session is looked at.
      {"POST",
       "/admin/sql",
       {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", "qv_admin=valid"}},
       403,
       "cross-origin request detected from Sec-Fetch-Site header\n"},
      {"POST",
       "/admin/players/12",
       {{"Sec-Fetch-Site", "same-site"}},
       403,
       "cross-origin request detected from Sec-Fetch-Site header\n"},
      {"POST",
       "/admin/sql",
       {{"Origin", "https://evil.example"}, {"Host", "game.example"}},
       403,
       "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does "
       "not match Host\n"},
      {"POST", "/admin/sql", {{"Origin", "null"}, {"Host", "game.example"}}, 403, ""},
      // Same origin, or no browser marks at all: on to the gate.
      {"POST", "/admin/sql", {{"Origin", "http://game.example:8080"}, {"Host", "game.example:8080"}}, 401, ""},
      {"POST", "/admin/sql", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}}, 401, ""},
      {"POST", "/admin/sql", {{"Sec-Fetch-Site", "none"}}, 401, ""},
      {"GET", "/admin", {{"Sec-Fetch-Site", "cross-site"}}, 303, ""},
      // With a session.
      {"GET", "/admin/players/abc", signedIn, 400, "Invalid player\n"},
      {"GET", "/admin/players/4294967296", signedIn, 400, "Invalid player\n"},
      {"GET", "/admin/players/-1", signedIn, 400, "Invalid player\n"},
      {"POST", "/admin/players/1x/teleport", signedIn, 400, "Invalid player\n"},
      {"GET", "/admin/players/4294967295", signedIn, 501, ""},
      {"DELETE", "/admin/players", signedIn, 405, "Method Not Allowed\n"},
      {"GET", "/admin/nothing", signedIn, 404, "404 page not found\n"},
      {"POST", "/admin/players/12/kick", signedIn, 501, "Not implemented: POST /admin/players/{character}/kick\n"},
      // A deletion: an id that is no player's is not found; without a world, 503.
      {"POST", "/admin/players/abc/delete", signedIn, 404, "404 page not found\n"},
      {"POST", "/admin/players/0/delete", signedIn, 404, "404 page not found\n"},
      {"POST", "/admin/players/1000000/delete", signedIn, 404, "404 page not found\n"},
      {"POST", "/admin/players/12/delete", signedIn, 503, "The game world is not running.\n"},
      {"POST", "/admin/players/12/delete", {}, 401, "Administrator login required\n"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.method + " " + c.target;
    const httpResponse res = serve(h, c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << shown << "\n" << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << shown;
    }
    if (c.status == 303) {
      EXPECT_EQ(res.header("Location"), "/admin/login") << shown;
    }
    // The expected list fits the one 405 row, DELETE on a route that has only GET; HEAD is listed
    // along with it. A 405 row for a route with other methods would need its own value.
    if (c.status == 405) {
      EXPECT_EQ(res.header("Allow"), "GET, HEAD") << shown;
    }
    // The gate's headers on everything behind cross-origin protection.
    if (c.status != 403) expectSecurityHeaders(res, shown);
  }
}

TEST_F(Routes, AFailingSessionQueryIs500WithItsText) {
  // With the table gone the session lookup itself fails. That must not look like a missing
  // session, which would redirect to the login page, nor let the request through. The cookie is
  // sent so that there is a token to look up.
  ASSERT_FALSE(srv->db->exec("DROP TABLE admin_sessions"));
  const httpResponse res = serve(handler(), "GET", "/admin", signedIn);
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("admin_sessions"), std::string::npos) << res.body;
}

TEST_F(Routes, PublicRoutesRedirectsTilesAndTheServerList) {
  const httpHandler h = handler();
  struct publicCase {
    std::string method;
    std::string target;
    int status;
    // Rows may stop early: an empty body or location is not compared, so a row cannot demand an
    // empty one.
    std::string body = {};
    std::string location = {};
  };
  // A redirect keeps the query: /wasm?x=1 goes to /wasm/?x=1. A wrong method on /status gives 404,
  // unlike the 405 in the console. The server list answers GET and POST at any depth, but the name
  // must end the path, so dimensions.txt.bak is not found. Below /target/ it reports version
  // 14.9.1 instead of 11.0.
  const std::vector<publicCase> cases = {
      {"GET", "/", 501, "Not implemented: GET /{$}\n"},
      {"GET", "/wasm", 301, "", "/wasm/"},
      {"GET", "/wasm?x=1", 301, "", "/wasm/?x=1"},
      {"GET", "/admin/map-assets?v=2", 303},  // behind the gate
      {"GET", "/status/", 200},
      {"POST", "/status", 404, "404 page not found\n"},
      {"GET", "/status/map-players", 200, "{\"players\":[]}\n"},
      {"GET", "/favicon.ico", 200, "ICO"},
      {"GET", "/dimensions.txt", 200,
       "STARTINFO\r\nconnect=127.0.0.1\r\ndescription=Local Tessaly\r\nversion=11.0\r\nports=7500\r\n"
       "url=http://127.0.0.1:8080/messages\r\nENDINFO\r\n"},
      {"POST", "/any/depth/dimensions.txt?x", 200},
      {"GET", "/target/dimensions.txt", 200,
       "STARTINFO\r\nconnect=127.0.0.1\r\ndescription=Local Tessaly\r\nversion=14.9.1\r\nports=7500\r\n"
       "url=http://127.0.0.1:8080/messages\r\nENDINFO\r\n"},
      {"GET", "/dimensions.txt.bak", 404, "404 page not found\n"},
      {"GET", "/browser-assets/cd_image/x", 501, "Not implemented: GET /browser-assets/{path...}\n"},
      {"POST", "/browser-create", 501},
  };
  for (const auto& c : cases) {
    const std::string shown = c.method + " " + c.target;
    const httpResponse res = serve(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << shown << "\n" << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << shown;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(res.header("Location"), c.location) << shown;
    }
  }
  // Console tiles carry the tile cache header in place of the gate's; the
  // same files on the status route carry none.
  auto res = serve(h, "GET", "/admin/map-assets/zones/1/0_0.png", signedIn);
  EXPECT_EQ(res.status, 200);
  // 31536000 seconds are 365 days. A tile may be kept that long without asking again, whereas the
  // manifest below must be checked on each use.
  EXPECT_EQ(res.header("Cache-Control"), "private, max-age=31536000, immutable");
  res = serve(h, "GET", "/admin/map-assets/manifest.json", signedIn);
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  // The same target gave 303 in the table above, where no cookie was sent. With a session the gate
  // lets it on to the redirect that adds the slash.
  res = serve(h, "GET", "/admin/map-assets?v=2", signedIn);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/admin/map-assets/?v=2");
  res = serve(h, "GET", "/status/map-assets/manifest.json");
  EXPECT_EQ(res.status, 200);
  // header() gives an empty value for a header that is absent.
  EXPECT_EQ(res.header("Cache-Control"), "");
}

TEST_F(Routes, TheBrowserRoutesCheckBansAndOrigins) {
  ASSERT_FALSE(srv->db->exec("INSERT INTO ip_bans (ip) VALUES ('10.1.2.3'), ('192.0.2.7')"));
  const httpHandler h = handler();
  auto res = serve(h, "GET", "/browser-create");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Game access is banned.\n");
  // The peer is still banned, yet the answer is the cross-origin one, so the origin check runs
  // before the ban check.
  res = serve(h, "POST", "/browser-account/claim", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(res.body, "cross-origin request detected from Sec-Fetch-Site header\n");
  // Behind a loopback peer the forwarded address counts.
  auto req = makeRequest("POST", "/browser-create", {{"X-Forwarded-For", "10.9.9.9, 192.0.2.7"}});
  req.remote = netAddress{"127.0.0.1", 5000};
  res = testing::serveOnce(net, h, req);
  EXPECT_EQ(res.status, 403);
  req.headers = {{"X-Forwarded-For", "192.0.2.7, 10.9.9.9"}};
  res = testing::serveOnce(net, h, req);
  EXPECT_EQ(res.status, 501);
}

TEST(BrowserRemoteAddress, PeerOrForwardedAddress) {
  struct addressCase {
    netAddress peer;
    std::vector<httpHeader> headers;
    std::string want;
  };
  // The forwarded address counts only when the peer is loopback, and then it is the last entry of
  // the last such header, whatever the case of the header's name. It has no port, so 0 is written.
  // IPv6 comes out in lower case and brackets. Entries before the last are not checked ("a" does
  // no harm), but an unreadable last one brings back the peer.
  const std::vector<addressCase> cases = {
      {{"10.0.0.1", 80}, {{"X-Forwarded-For", "192.0.2.1"}}, "10.0.0.1:80"},  // not behind a proxy
      {{"127.0.0.1", 80}, {}, "127.0.0.1:80"},
      {{"127.0.0.1", 80}, {{"X-Forwarded-For", "192.0.2.1"}}, "192.0.2.1:0"},
      {{"::1", 80}, {{"X-Forwarded-For", "a, 2001:DB8::1"}}, "[2001:db8::1]:0"},
      {{"127.0.0.1", 80}, {{"X-Forwarded-For", "192.0.2.1"}, {"x-forwarded-for", "192.0.2.2"}}, "192.0.2.2:0"},
      {{"127.0.0.1", 80}, {{"X-Forwarded-For", "192.0.2.1, not-an-ip"}}, "127.0.0.1:80"},
  };
  for (const auto& c : cases) {
    httpRequest req;
    req.remote = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(browserRemoteAddress(req), c.want) << c.want;
  }
}

TEST_F(Routes, EveryGETRouteAnswersHEADAlike) {
  const httpHandler h = handler();
  // The list is kept by hand, so a new GET route is covered only once it is added here.
  const std::vector<std::string> targets = {
      "/status",
      "/status/",
      "/status/map-players",
      "/status/map.js",
      "/status/map-assets/manifest.json",
      "/wasm",
      "/browser-assets/x",
      "/favicon.ico",
      "/browser-account",
      "/browser-world",
      "/browser-chat",
      "/browser-create",
      "/browser-manifest",
      "/browser-resource-index",
      "/browser-startup",
      "/wasm/",
      "/",
      "/dimensions.txt",
      "/admin",
      "/admin/",
      "/admin/players",
      "/admin/map",
      "/admin/stats",
      "/admin/sql",
      "/admin/admins",
      "/admin/admins/new",
      "/admin/admins/2",
      "/admin/players/12",
      "/admin/ip-bans",
      "/admin/players/12/password",
      "/admin/items",
      "/admin/items/catalog",
      "/admin/items/catalog/5",
      "/admin/item-icons/5",
      "/admin/shops/5",
      "/admin/items/5",
      "/admin/control-map.js",
      "/admin/map-players",
      "/admin/map-entities",
      "/admin/map-assets",
      "/admin/map-assets/",
      "/admin/players/12/teleport",
      "/admin/login",
  };
  for (const auto& t : targets) {
    const httpResponse get = serve(h, "GET", t, signedIn);
    const httpResponse head = serve(h, "HEAD", t, signedIn);
    // Neither 404 nor 405 proves that the target is in the table. Redirects and 501 are accepted,
    // as long as HEAD gives the same status and type.
    EXPECT_NE(get.status, 404) << t;
    EXPECT_NE(get.status, 405) << t;
    EXPECT_EQ(head.status, get.status) << t;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << t;
  }
}

TEST_F(Routes, UnderABaseURLEverythingLivesBelowIt) {
  // Must be set before handler(), which builds the routes from the server's settings.
  srv->baseURL = "/game/";
  const httpHandler h = handler();
  auto res = serve(h, "GET", "/game/wasm?x=1");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/game/wasm/?x=1");
  res = serve(h, "GET", "/game");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/game/");
  // The path without the prefix no longer exists; it is not redirected to the new place.
  res = serve(h, "GET", "/status");
  EXPECT_EQ(res.status, 404);
  res = serve(h, "GET", "/game/status");
  EXPECT_EQ(res.status, 200);
  // The page's relative links resolve against this element, so it has to carry the prefix too.
  EXPECT_NE(res.body.find("<base href=\"/game/\">"), std::string::npos);
  res = serve(h, "GET", "/game/admin/players/12");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/game/admin/login");
  res = serve(h, "GET", "/game/admin/map-assets", signedIn);
  EXPECT_EQ(res.header("Location"), "/game/admin/map-assets/");
  res = serve(h, "GET", "/game/dimensions.txt");
  EXPECT_EQ(res.status, 200);
  res = serve(h, "GET", "/dimensions.txt");
  EXPECT_EQ(res.status, 404);
}

TEST_F(Routes, DuringTheStopEveryRouteIs503) {
  auto tasks = newServiceTasks();
  tasks->stopping().close();
  // Waits in real time, not by the manual clock, so that the stop is complete before the first
  // request. No task was started, so there is nothing to wait long for.
  ASSERT_TRUE(tasks->done().waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // The wrapper answers before any route or gate is reached: /nothing would otherwise be 404, and
  // here it gets the same 503 as the rest.
  const httpHandler h = registerRequests(tasks, handler());
  for (const char* t : {"/", "/status", "/dimensions.txt", "/admin/players/12", "/nothing"}) {
    for (const char* m : {"GET", "POST"}) {
      const httpResponse res = serve(h, m, t, signedIn);
      EXPECT_EQ(res.status, 503) << m << " " << t;
      EXPECT_EQ(res.body, "Server is shutting down.\n") << m << " " << t;
    }
  }
}

}  // namespace
}  // namespace qv
