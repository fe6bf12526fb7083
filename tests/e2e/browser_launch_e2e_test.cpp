// The browser launch with the real executable: visitor sessions and their
// reserved ids, the refusals, the visitor's first world join that stores
// its character, and what a hard stop during such joins leaves behind.
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"
#include "support/http_client.hpp"
#include "support/websocket_client.hpp"
#include "task/address_budget.hpp"

#include <atomic>
#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

namespace qv::testing {
namespace {

struct BrowserLaunchE2E : worldE2E {
  // POST browser-launch from `source` with the cookie (when given) and
  // further header lines.
  httpReply launch(const std::string& cookie = "", const std::string& query = "",
                   const std::vector<std::string>& headers = {}, const std::string& source = "127.0.0.1") {
    std::string raw = fmt::format(
        "POST /browser-launch{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n"
        "Connection: close\r\n",
        query, ports.http);
    if (!cookie.empty()) raw += "Cookie: qv_client=" + cookie + "\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "\r\n";
    auto reply = httpExchangeFrom(source, ports.http, raw);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : httpReply{};
  }
  // The cookie value a launch set; empty when none.
  static std::string cookieOf(const httpReply& r) {
    const auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return {};
    static const std::regex form("qv_client=([A-Z2-7]{26}); Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
    std::smatch m;
    if (!std::regex_match(it->second, m, form)) {
      ADD_FAILURE() << it->second;
      return {};
    }
    return m[1];
  }
  // The character id of a normal launch line.
  std::uint32_t idOf(const httpReply& r) {
    static const std::regex line("Gamebin\\.exe vazazoviz vazazoviz ([0-9]+) 2130706433 ([0-9]+) 0 0");
    std::smatch m;
    if (!std::regex_match(r.body, m, line)) {
      ADD_FAILURE() << r.status << " " << r.body;
      return 0;
    }
    EXPECT_EQ(m[2], std::to_string(ports.world));
    return static_cast<std::uint32_t>(std::stoul(m[1]));
  }
  // A world tunnel of the browser with `cookie` that has sent its join.
  std::optional<wsClient> joinTunnel(const std::string& cookie, std::uint32_t id) {
    wsOptions o;
    o.path = "/browser-world";
    o.headers.emplace_back("Cookie", "qv_client=" + cookie);
    auto c = wsClient::connect(ports.http, o);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return std::nullopt;
    EXPECT_TRUE(c->open()) << c->status << " " << c->body;
    const packetBytes join = joinFrame(id);
    EXPECT_FALSE(c->sendBinary(std::string(join.begin(), join.end())));
    return std::move(*c);
  }
  // Reads until the playfield is pictured; false when the socket ends first.
  static bool pictured(std::optional<wsClient>& c) { return c && pictured(*c); }
  static bool pictured(wsClient& c) {
    std::string bytes;
    for (int i = 0; i < 400; ++i) {
      auto m = c.read(std::chrono::seconds(20));
      if (!m || m->what != wsMessage::binary) return false;
      bytes += m->data;
      if (bytes.find(be32(playfieldMessage)) != std::string::npos) return true;
    }
    return false;
  }
  std::int64_t value(database& db, const std::string& sql) {
    auto v = db.queryValue<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v ? v->value_or(-1) : -1;
  }
};

TEST_F(BrowserLaunchE2E, AVisitorSessionReservesOneIdAndKeepsIt) {
  makeWorld();
  start();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const std::int64_t before = value(*db, "SELECT last_character_id FROM world");

  const httpReply first = launch();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.at("content-type"), "text/plain");
  EXPECT_EQ(first.headers.at("cache-control"), "no-store");
  const std::string cookie = cookieOf(first);
  ASSERT_EQ(cookie.size(), 26u);
  const std::uint32_t id = idOf(first);
  EXPECT_EQ(id, before + 1);
  EXPECT_EQ(value(*db, "SELECT last_character_id FROM world"), before + 1);
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM characters WHERE id={}", id)), 0);

  // Within the hour the same browser keeps its id and its cookie.
  const httpReply again = launch(cookie);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(idOf(again), id);
  EXPECT_EQ(again.headers.count("set-cookie"), 0u);
  EXPECT_EQ(value(*db, "SELECT last_character_id FROM world"), before + 1);

  // A cross-site form cannot reach it; a creation needs a stored player.
  const httpReply crossSite = launch("", "", {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.headers.count("set-cookie"), 0u);
  const httpReply create = launch(cookie, "?create=1");
  EXPECT_EQ(create.status, 401);
  EXPECT_EQ(create.body, "Your browser session changed. Reconnect to continue.\n");
  const httpReply stranger = launch("", "?create=1");
  EXPECT_EQ(stranger.status, 401);
  EXPECT_EQ(value(*db, "SELECT last_character_id FROM world"), before + 1);
}

TEST_F(BrowserLaunchE2E, TheFirstJoinStoresTheVisitorWhoseChatLoginWorks) {
  makeWorld();
  start();
  const httpReply launched = launch();
  const std::string cookie = cookieOf(launched);
  const std::uint32_t id = idOf(launched);
  ASSERT_NE(id, 0u);
  // Two connections join the pending visitor at once: one character.
  auto first = joinTunnel(cookie, id);
  auto second = joinTunnel(cookie, id);
  const bool firstPictured = pictured(first);
  const bool secondPictured = pictured(second);
  EXPECT_TRUE(firstPictured || secondPictured) << server->output();

  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(value(*db, "SELECT count(*) FROM characters WHERE id<1000000"), 1);
  auto name = db->queryValue<std::string>(fmt::format("SELECT name FROM characters WHERE id={}", id));
  ASSERT_TRUE(name && *name);
  EXPECT_TRUE(std::regex_match(**name, std::regex("Visitor[A-Z][a-z]{3,4}"))) << **name;
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM characters WHERE id={} AND browser_token_hash='{}' AND "
                                   "length(password_salt)=0 AND length(password_hash)=0",
                                   id, sha256Hex(cookie))),
            1);
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM players WHERE id={} AND last_ip='127.0.0.1'", id)), 1);
  // The seven starting items of a Syndicate soldier, in slots 64 to 70.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> items = {
      {64, 116628, 25}, {65, 116629, 3}, {66, 116693, 1}, {67, 121569, 1},
      {68, 29092, 1},   {69, 99719, 1},  {70, 29426, 1}};
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM item_locations WHERE player_id={}", id)), 7);
  for (const auto& [slot, templ, count] : items) {
    EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM items i JOIN item_locations l ON l.item_id=i.id WHERE "
                                     "l.player_id={} AND l.slot={} AND i.template={} AND i.count={}",
                                     id, slot, templ, count)),
              1)
        << slot;
  }
  auto place = db->queryValue<std::string>(fmt::format(
      "SELECT playfield || ' ' || position_x || ' ' || position_y || ' ' || position_z || ' ' || rotation_x || ' ' || "
      "rotation_y || ' ' || rotation_z || ' ' || rotation_w "
      "FROM characters WHERE id={}",
      id));
  ASSERT_TRUE(place && *place) << (place ? "" : place.error().message());
  std::istringstream in(**place);
  double playfield = 0, x = 0, y = 0, z = 0, rx = 0, ry = 0, rz = 0, rw = 0;
  in >> playfield >> x >> y >> z >> rx >> ry >> rz >> rw;
  EXPECT_EQ(playfield, 705);
  EXPECT_LE(std::fabs(x - 960), 3.0);
  EXPECT_LE(std::fabs(z - 510), 3.0);
  EXPECT_EQ((x - 960) * 8, std::round((x - 960) * 8));
  EXPECT_EQ((z - 510) * 8, std::round((z - 510) * 8));
  EXPECT_NEAR(y, 16.5, 0.5);
  EXPECT_NEAR(rx, 0, 1e-6);
  EXPECT_NEAR(ry, 0.9238795, 1e-6);
  EXPECT_NEAR(rz, 0, 1e-6);
  EXPECT_NEAR(rw, -0.3826834, 1e-6);

  // The visitor's chat login over its browser's chat socket.
  wsOptions chatSocket;
  chatSocket.path = "/browser-chat";
  chatSocket.headers.emplace_back("Cookie", "qv_client=" + cookie);
  auto chat = wsClient::connect(ports.http, chatSocket);
  ASSERT_TRUE(chat && chat->open()) << server->output();
  std::string chatBytes;
  bool seeded = false, named = false;
  for (int i = 0; i < 100 && !named; ++i) {
    auto m = chat->read(std::chrono::seconds(20));
    ASSERT_TRUE(m && m->what == wsMessage::binary) << server->output();
    chatBytes += m->data;
    // Frames: 16-bit type, 16-bit length, body.
    while (chatBytes.size() >= 4) {
      const std::size_t length = static_cast<std::uint8_t>(chatBytes[2]) << 8 | static_cast<std::uint8_t>(chatBytes[3]);
      if (chatBytes.size() < 4 + length) break;
      const int type = static_cast<std::uint8_t>(chatBytes[0]) << 8 | static_cast<std::uint8_t>(chatBytes[1]);
      const std::string body = chatBytes.substr(4, length);
      chatBytes.erase(0, 4 + length);
      if (type == 0 && !seeded) {
        seeded = true;
        ASSERT_FALSE(chat->sendBinary(chatLoginFrame(id)));
      } else if (type == 20 && body.substr(0, 4) == be32(id)) {
        named = true;
      }
    }
  }
  EXPECT_TRUE(named) << server->output();

  // The launch line's fixed account words prove nothing at the login port.
  for (const std::string& account : {std::string("vazazoviz"), **name}) {
    gameClient c = mustConnect(ports.login);
    ASSERT_FALSE(c.send(loginRequest(0x25, credentials(account, "vazazoviz"))));
    auto closed = c.closedByServer();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed) << account;
  }
  EXPECT_TRUE(server->waitForOutput("login credentials not accepted"));
}

TEST_F(BrowserLaunchE2E, ACreationLaunchAndTheRefusalsOfAFullOrBusyServer) {
  makeWorld();
  const std::string cookie = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, 4100, "Stored Walker", "secret",
                   {{"browser_token_hash", sha256Hex(cookie)}, {"playfield", 950}});
  }
  start({"-max-players=1"});
  const httpReply create = launch(cookie, "?create=1");
  ASSERT_EQ(create.status, 200) << create.body;
  EXPECT_EQ(create.body, fmt::format("Gamebin.exe vazazoviz vazazoviz 0 2130706433 {} 0 0", ports.login));
  EXPECT_EQ(create.headers.at("x-qv-world-port"), std::to_string(ports.world));
  EXPECT_EQ(create.headers.count("set-cookie"), 0u);
  const httpReply normal = launch(cookie);
  EXPECT_EQ(idOf(normal), 4100u);

  // Ten new visitors from one address, then a refusal that takes no id.
  auto db = openWorld();
  ASSERT_TRUE(db);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(launch("", "", {}, "127.0.0.3").status, 200) << i;
  const std::int64_t reserved = value(*db, "SELECT last_character_id FROM world");
  const httpReply busy = launch("", "", {}, "127.0.0.3");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "Too many new characters from this address; try again in about 2 minutes.\n");
  EXPECT_EQ(busy.headers.at("cache-control"), "no-store");
  EXPECT_EQ(busy.headers.count("set-cookie"), 0u);
  EXPECT_EQ(value(*db, "SELECT last_character_id FROM world"), reserved);
  EXPECT_EQ(launch("", "", {}, "127.0.0.4").status, 200);

  // The one place is taken: a new browser is refused; the stored player
  // who holds it is not.
  auto walker = joinTunnel(cookie, 4100);
  ASSERT_TRUE(pictured(walker)) << server->output();
  const httpReply full = launch("", "", {}, "127.0.0.5");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "Server full. Please try again later.\n");
  EXPECT_EQ(full.headers.at("cache-control"), "no-store");
  EXPECT_EQ(launch(cookie).status, 200);
}

// The addresses of one /24 share a few addresses' worth of new visitors (the
// /24 gives one back every half minute, so a slow run may make a few more);
// another /24 has its own.
TEST_F(BrowserLaunchE2E, TheAddressesOfOneSlashTwentyFourShareAFewAddressesWorthOfVisitors) {
  makeWorld();
  start();
  const auto began = std::chrono::steady_clock::now();
  int made = 0;
  int refused = 0;
  for (int a = 0; a < 30; ++a) {
    for (int i = 0; i < 10; ++i) {
      const httpReply r = launch("", "", {}, fmt::format("127.0.40.{}", 1 + a));
      if (r.status == 200) {
        ++made;
      } else {
        ASSERT_EQ(r.status, 503) << r.body;
        ++refused;
      }
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const int share = static_cast<int>(addressSiteShare * defaultCharacterBurst);
  EXPECT_GE(made, share);
  EXPECT_LE(made, share + 1 + elapsed / (defaultCharacterRefill / addressSiteShare)) << server->output();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(launch("", "", {}, "127.0.41.1").status, 200);
}

// A hard stop while many visitors make their first join: each stored
// visitor has its seven items and its players row, no item is left
// without a place, and the server starts again.
TEST_F(BrowserLaunchE2E, AKillDuringFirstJoinsLeavesWholeVisitors) {
  makeWorld();
  start();
  constexpr int visitors = 200;
  std::vector<std::pair<std::string, std::uint32_t>> launched;
  for (int i = 0; i < visitors; ++i) {
    // Ten new visitors per address at once, each address in a /16 of its
    // own: a /24 or a /16 shares only a few addresses' worth.
    const httpReply r = launch("", "", {}, fmt::format("127.{}.0.1", 1 + i / 10));
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
    launched.emplace_back(cookieOf(r), idOf(r));
  }
  std::atomic<int> joined{0};
  std::vector<std::thread> joiners;
  for (int t = 0; t < 10; ++t) {
    joiners.emplace_back([&, t] {
      for (int i = t; i < visitors; i += 10) {
        wsOptions o;
        o.path = "/browser-world";
        o.headers.emplace_back("Cookie", "qv_client=" + launched[i].first);
        auto c = wsClient::connect(ports.http, o);
        if (!c || !c->open()) return;  // the server is gone
        const packetBytes join = joinFrame(launched[i].second);
        if (c->sendBinary(std::string(join.begin(), join.end()))) return;
        if (!pictured(*c)) return;
        ++joined;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (joined.load() < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(joined.load(), 40) << server->output();
  server->sendSignal(SIGKILL);
  for (auto& j : joiners) j.join();
  (void)server->wait(std::chrono::seconds(60));
  server.reset();
  login.reset();

  start();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const std::int64_t stored = value(*db, "SELECT count(*) FROM characters WHERE id<1000000");
  EXPECT_GE(stored, 40);
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM characters c WHERE id<1000000 AND "
                  "(SELECT count(*) FROM item_locations l WHERE l.player_id=c.id) <> 7"),
            0);
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM characters c WHERE id<1000000 AND "
                  "(SELECT count(*) FROM players p WHERE p.id=c.id) <> 1"),
            0);
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM items i WHERE NOT EXISTS "
                  "(SELECT 1 FROM item_locations l WHERE l.item_id=i.id)"),
            0);
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM item_locations l WHERE l.player_id IS NOT NULL AND NOT EXISTS "
                  "(SELECT 1 FROM characters c WHERE c.id=l.player_id)"),
            0);
}

}  // namespace
}  // namespace qv::testing
