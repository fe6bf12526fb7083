// The browser's account menu and the game's own character creator with the
// real executable: who a browser is, claims, logins across a desktop
// player's connection, created characters, password changes, and the
// creation conversation over its socket.
#include "../browser/creation_payload.hpp"
#include "database/passwordless_pace.hpp"
#include "e2e/world_e2e.hpp"
#include "support/http_client.hpp"
#include "support/websocket_client.hpp"
#include "task/address_budget.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

namespace qv::testing {
namespace {

// Runs the real server against a seeded world and checks it from outside, over HTTP, websockets
// and the login and world ports, and from inside, through its database. The fixture stores two
// visitors and one player with a password before start(), so that the server finds them when it
// comes up. A claim, login or creation posted to the account form answers with a fresh identity
// cookie, which the tests carry into their next request. The creation socket differs: a launch and
// a name reservation must come first, and the browser keeps the cookie it had.
constexpr std::uint32_t visitorID = 4301;
constexpr std::uint32_t otherVisitorID = 4302;
constexpr std::uint32_t playerID = 4303;
const std::string visitorCookie = "AAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string otherVisitorCookie = "BBBBBBBBBBBBBBBBBBBBBBBBBB";

// Seeding comes before start(), which each test calls itself, so a test can add rows or take a
// baseline count first. The characters table holds only the SHA-256 of a cookie, while requests
// carry the cookie itself.
struct BrowserAccountE2E : worldE2E {
  void SetUp() override {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    // Two visitors (no password) and an adopted player, each on a browser.
    for (const auto& [id, name, cookie] : {std::tuple{visitorID, "VisitorBaba", visitorCookie},
                                           std::tuple{otherVisitorID, "VisitorCoco", otherVisitorCookie}}) {
      ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, playfield, browser_token_hash) VALUES (?, ?, 950, ?)",
                            id, std::string(name), sha256Hex(cookie)));
      ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
    // A desktop player: it has no browser until a browser logs into it.
    storeCharacter(*db, playerID, "Xavier", "xsecret", {{"playfield", 950}});
    // New characters get ids above every seeded one.
    ASSERT_FALSE(db->exec("UPDATE world SET last_character_id=max(last_character_id, 9999)"));
  }

  // Sends one request on its own connection and returns the whole reply. An empty cookie leaves
  // the Cookie header out altogether, which is how the tests play a fresh browser. A failed
  // exchange is recorded as a test failure and yields an empty httpReply, so the caller goes on
  // and fails its own checks too.
  httpReply exchange(const std::string& method, const std::string& path, const std::string& cookie,
                     const std::string& body = "", const std::vector<std::string>& headers = {}) {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  method, path, ports.http, body.size());
    if (method == "POST") raw += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (!cookie.empty()) raw += "Cookie: qv_client=" + cookie + "\r\n";
    // Extra headers must be added before the blank line that follows; the cross-site case passes
    // its Sec-Fetch-Site header this way.
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "\r\n" + body;
    auto reply = httpExchange(ports.http, raw, false, std::chrono::seconds(60));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : httpReply{};
  }
  httpReply account(const std::string& cookie) { return exchange("GET", "/browser-account", cookie); }
  httpReply post(const std::string& action, const std::string& cookie, const std::string& body,
                 const std::vector<std::string>& headers = {}) {
    return exchange("POST", "/browser-account/" + action, cookie, body, headers);
  }
  // The identity cookie an answer set; empty when none.
  static std::string cookieOf(const httpReply& r) {
    const auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return {};
    // The whole header has to match, so a changed attribute, order or lifetime fails the test as
    // surely as a malformed value. The value is 26 characters from A-Z and 2-7; the capture
    // returns it without its name and attributes.
    static const std::regex form("qv_client=([A-Z2-7]{26}); Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
    std::smatch m;
    if (!std::regex_match(it->second, m, form)) {
      ADD_FAILURE() << it->second;
      return {};
    }
    return m[1];
  }
  // Reads a single number. A failed query is reported and gives -1, and so does a query without a
  // value, so neither can pass for a count of 0 in the checks that expect none.
  std::int64_t value(database& db, const std::string& sql) {
    auto v = db.queryValue<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    return v ? v->value_or(-1) : -1;
  }

  // A world stream of the browser with `cookie`, joined as `id` and pictured.
  wsClient worldStream(const std::string& cookie, std::uint32_t id, char streamFill) {
    wsOptions o;
    o.path = "/browser-world";
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", "qv_client=" + cookie);
    auto c = wsClient::connect(ports.http, o);
    EXPECT_TRUE(c && c->open()) << (c ? c->body : c.error().message());
    // The fill character is repeated into the shape of a UUID: 'a' gives
    // aaaaaaaa-0000-4000-8000-aaaaaaaaaaaa. It should be a lowercase hex digit, and a different
    // one for each stream a test opens.
    const std::string stream = std::string(8, streamFill) + "-0000-4000-8000-" + std::string(12, streamFill);
    EXPECT_FALSE(c->sendHandshake(stream, "0", "0"));
    // The handshake is answered by a text message, which has to be taken off the socket before the
    // join is sent.
    auto ack = c->read();
    EXPECT_TRUE(ack && ack->what == wsMessage::text);
    const packetBytes join = joinFrame(id);
    EXPECT_FALSE(c->sendData(0, std::string(join.begin(), join.end())));
    // The first data frame (after the acknowledgements) means the join went through.
    bool data = false;
    // Text messages may precede the first binary one, so up to 20 messages are looked at. A close
    // or a failed read ends the loop early and leaves data false, which fails the check below with
    // the server's output.
    for (int i = 0; i < 20 && !data; ++i) {
      auto m = c->read(std::chrono::seconds(30));
      if (!m || m->what == wsMessage::close) break;
      data = m->what == wsMessage::binary;
    }
    EXPECT_TRUE(data) << server->output();
    return std::move(*c);
  }
  // Reads until the socket closes; its close code (0 when it never did).
  static int closeCode(wsClient& c) {
    // Frames sent before the close are still in the queue and have to be read past. The bound of
    // 2000 keeps a stream that never closes from holding the test for good; the 0 returned then
    // differs from the 4001 the callers expect.
    for (int i = 0; i < 2000; ++i) {
      auto m = c.read(std::chrono::seconds(30));
      if (!m) return 0;
      if (m->what == wsMessage::close) return m->code;
    }
    return 0;
  }
};

// Follows one visitor from its first request to an adopted player, then to a second browser that
// logs into the same player. The order matters: each step uses the cookie or password left by the
// step before it.
TEST_F(BrowserAccountE2E, AVisitorClaimsItsNameAndChangesItsPassword) {
  start();
  const httpReply none = account("");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "Your browser session has ended. Reconnect to continue.\n");
  const httpReply who = account(visitorCookie);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(who.body, "{\"adopted\":false,\"name\":\"VisitorBaba\",\"visitor\":true}\n");
  EXPECT_EQ(who.headers.at("cache-control"), "no-store");
  EXPECT_EQ(who.headers.at("content-type"), "application/json");

  // Keeps a reply beside what it should have been, so that the loop below can check all cases
  // alike. An empty body means that the text is not compared.
  struct refusal {
    std::string what;
    httpReply reply;
    int status;
    std::string body;
  };
  // The requests go out while this list is being built, from top to bottom, before the first check
  // runs. They share the visitor's cookie and must leave the visitor as it was, since the claim
  // that follows still needs that cookie.
  const std::vector<refusal> refusals = {
      {"short password", post("claim", visitorCookie, "name=visitorbaba&password=abcd"), 400,
       "Use a password of at least 5 characters and at most 1024 bytes.\n"},
      {"another player's name", post("claim", visitorCookie, "name=xavier&password=secret1"), 409,
       "That player name is already in use.\n"},
      {"body over the limit", post("claim", visitorCookie, "name=visitorbaba&password=" + std::string(4071, 's')), 400,
       "Invalid account form.\n"},
      {"cross-site", post("claim", visitorCookie, "name=visitorbaba&password=secret1", {"Sec-Fetch-Site: cross-site"}),
       403, ""},
      {"unknown action", post("foo", visitorCookie, "name=visitorbaba&password=secret1"), 404, "404 page not found\n"},
      {"no session", post("claim", "", "name=visitorbaba&password=secret1"), 401,
       "Your browser session has ended. Reconnect to continue.\n"},
      {"password of a visitor", post("password", visitorCookie, "password=secret2"), 409,
       "Adopt this visitor before changing its password.\n"},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.reply.status, r.status) << r.reply.body;
    if (!r.body.empty()) {
      EXPECT_EQ(r.reply.body, r.body);
    }
    // A refusal must not hand out an identity, whatever its reason.
    EXPECT_EQ(r.reply.headers.count("set-cookie"), 0u);
  }
  // Confirms the size of the oversized form above: 26 bytes of field names, player name and
  // separators plus 4071 of password make 4097, one more than 4096. A change to the name without
  // one to the padding would show here.
  EXPECT_EQ(std::string("name=visitorbaba&password=" + std::string(4071, 's')).size(), 4097u);

  // The form gives the visitor's own name in lower case. The account answers as Baba afterwards,
  // so the Visitor prefix is dropped and the capital restored.
  const httpReply claimed = post("claim", visitorCookie, "name=visitorbaba&password=secret1");
  ASSERT_EQ(claimed.status, 204) << claimed.body << server->output();
  EXPECT_EQ(claimed.headers.at("cache-control"), "no-store");
  const std::string cookie = cookieOf(claimed);
  ASSERT_FALSE(cookie.empty());
  const httpReply adopted = account(cookie);
  EXPECT_EQ(adopted.body, "{\"adopted\":true,\"name\":\"Baba\",\"visitor\":false}\n");
  // The claim replaced the cookie, so the one the visitor came with no longer names anyone.
  EXPECT_EQ(account(visitorCookie).status, 401);
  // A claimed character cannot be claimed again.
  EXPECT_EQ(post("claim", cookie, "name=Babaagain&password=secret1").status, 409);

  // The password changes; the cookie stays.
  const httpReply changed = post("password", cookie, "password=secret2");
  ASSERT_EQ(changed.status, 204) << changed.body;
  EXPECT_EQ(changed.headers.count("set-cookie"), 0u);
  // Tried from the other browser: the old password has to fail before the new one is used, which
  // shows that the change replaced it and did not merely add a second one.
  EXPECT_EQ(post("login", otherVisitorCookie, "name=Baba&password=secret1").status, 401);
  const httpReply moved = post("login", otherVisitorCookie, "name=Baba&password=secret2");
  EXPECT_EQ(moved.status, 204) << moved.body;

  // A banned address is refused in front of every action.
  {
    // The ban is written while the server is running, and the next request must already feel it
    // without a restart. The inner block closes this connection to the database before that
    // request is sent.
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('127.0.0.1')"));
  }
  // The cookie is a live one and belongs to a claimed character, for which a claim would otherwise
  // answer 409. Getting 403 shows that the ban is looked at first.
  const httpReply banned = post("claim", cookieOf(moved), "name=Coco&password=secret1");
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, "Game access is banned.\n");
}

// Two connections are open when the login arrives: the player's own desktop client and the world
// stream of the visitor that the browser gives up. A successful login must end both.
TEST_F(BrowserAccountE2E, ALoginTakesOverADesktopPlayerAndEndsTheVisitorsStream) {
  start();
  list("Xavier", "xsecret");
  gameClient desktop = enterReady(playerID);
  wsClient visitorStream = worldStream(visitorCookie, visitorID, 'a');

  // A wrong password and an unknown name get the same status and the same text, so the answer does
  // not tell which names exist. Neither attempt may cost the browser its visitor, whose cookie is
  // used again right after.
  for (const std::string body : {"name=Xavier&password=wrong", "name=Nobodyhere&password=xsecret"}) {
    const httpReply refused = post("login", visitorCookie, body);
    EXPECT_EQ(refused.status, 401) << body;
    EXPECT_EQ(refused.body, "Incorrect player name or password.\n");
  }
  const httpReply login = post("login", visitorCookie, "name=xavier&password=xsecret");
  ASSERT_EQ(login.status, 204) << login.body << server->output();
  const std::string cookie = cookieOf(login);
  EXPECT_EQ(account(cookie).body, "{\"adopted\":true,\"name\":\"Xavier\",\"visitor\":false}\n");
  EXPECT_EQ(account(visitorCookie).status, 401);
  // The stream was opened with the visitor's cookie, so it must not outlive the visitor's session;
  // the server closes it with its own code, 4001.
  EXPECT_EQ(closeCode(visitorStream), 4001);
  // The desktop connection is cut.
  bool dropped = false;
  // World packets already on their way are read past first; an empty packet or a failed read ends
  // the loop.
  for (int i = 0; i < 2000 && !dropped; ++i) {
    auto p = desktop.readPacket(std::chrono::seconds(30));
    dropped = !p || p->empty();
  }
  EXPECT_TRUE(dropped);
}

// Logging in and creating need no character of the browser's own: a fresh
// browser (no cookie, or one that names nothing) gets the target's identity
// and nothing is made for it to give up. Keeping a visitor needs one.
TEST_F(BrowserAccountE2E, ABrowserWithoutACharacterLogsInAndCreatesButHasNothingToClaim) {
  // A missing password may be stored as NULL or as an empty value, so both are counted. The two
  // seeded visitors are among the rows, which is why the test compares with a count taken before
  // start() and does not expect 0.
  const std::string withoutPassword =
      "SELECT count(*) FROM characters WHERE id<1000000 AND (password_hash IS NULL OR length(password_hash)=0)";
  std::int64_t before = 0;
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    before = value(*db, withoutPassword);
  }
  start();
  // It has the length and the alphabet of a real cookie, so it is refused or passed over for
  // naming nobody, not for its form.
  const std::string stale = "ZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  const std::string creation = "&head_mesh=40001&profession=1&side=2&build=1&height=100";
  // The cases run in order against one server. The second login to Xavier therefore meets a player
  // that the first has already bound to another cookie, and must succeed all the same.
  const struct {
    std::string what;
    std::string action;
    std::string cookie;
    std::string body;
    int status;
    std::string name;  // of the new cookie's character
  } cases[] = {
      {"login from a fresh browser", "login", "", "name=xavier&password=xsecret", 204, "Xavier"},
      {"login with a cookie that names nothing", "login", stale, "name=xavier&password=xsecret", 204, "Xavier"},
      {"a wrong password from a fresh browser", "login", "", "name=xavier&password=wrong", 401, ""},
      {"create from a fresh browser", "create", "", "name=Freshone&password=secret1" + creation, 204, "Freshone"},
      {"a name in use from a fresh browser", "create", "", "name=Xavier&password=secret1" + creation, 409, ""},
      {"claim from a fresh browser", "claim", "", "name=Somebody&password=secret1", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const httpReply reply = post(c.action, c.cookie, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body << server->output();
    // A refused request sets no cookie, so there is no account to ask for and the case ends here.
    if (c.status != 204) {
      EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
      continue;
    }
    // The cookie from this very reply has to lead to the target character, whether the request
    // brought no cookie or a stale one.
    EXPECT_EQ(account(cookieOf(reply)).body,
              fmt::format("{{\"adopted\":true,\"name\":\"{}\",\"visitor\":false}}\n", c.name));
  }
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  // No character without a password was made for any of them.
  EXPECT_EQ(value(*db, withoutPassword), before);
}

// Creates a character through the form, lets it join the world at once and then reads from the
// database what it was given.
TEST_F(BrowserAccountE2E, ACreatedCharacterStartsInItsSidesTrainingGround) {
  start();
  // This form differs from the accepted one below only in its height, 95 against 100, so the
  // refusal can be laid to that field. The name stays free for the second attempt.
  const httpReply refused = post("create", visitorCookie,
                                 "name=Formone&password=secret1&head_mesh=40001&profession=1&side=2&build=1&height=95");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "choose a profession, side, build and height\n");
  const httpReply created = post(
      "create", visitorCookie, "name=Formone&password=secret1&head_mesh=40001&profession=1&side=2&build=1&height=100");
  ASSERT_EQ(created.status, 204) << created.body << server->output();
  const std::string cookie = cookieOf(created);
  EXPECT_EQ(account(cookie).body, "{\"adopted\":true,\"name\":\"Formone\",\"visitor\":false}\n");
  // The character plays at once.
  wsClient stream = worldStream(
      cookie,
      [&] {
        // The stream needs the id of the new character, which the form's answer does not give, so
        // it is read from the database while the server runs.
        auto db = openWorld();
        return static_cast<std::uint32_t>(value(*db, "SELECT id FROM characters WHERE name='Formone'"));
      }(),
      'c');
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const std::int64_t id = value(*db, "SELECT id FROM characters WHERE name='Formone'");
  // BETWEEN includes both ends: slots 64 to 70 are seven places, and seven rows are expected in
  // them.
  EXPECT_EQ(
      value(*db, fmt::format("SELECT count(*) FROM item_locations WHERE player_id={} AND slot BETWEEN 64 AND 70", id)),
      7);
  // The browser has moved to the new character, so the visitor's row must no longer carry the hash
  // of the old cookie. The check holds whether the row is gone or only its hash has changed.
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM characters WHERE id={} AND browser_token_hash='{}'", visitorID,
                                   sha256Hex(visitorCookie))),
            0);
  EXPECT_EQ(value(*db, fmt::format("SELECT playfield FROM characters WHERE id={}", id)), 950);  // the Syndicate's
}

// Creations spend the address's budget of new characters, the one the login
// port's default characters and the visitor launches spend: ten units at
// once, five a named character, then nothing is stored. A creation refused
// for a name in use spends nothing.
TEST_F(BrowserAccountE2E, CreationsDefaultCharactersAndLaunchesShareAnAddresssBudget) {
  start();
  const std::string source = "127.0.3.1";
  std::string cookie = visitorCookie;
  // Each index gives its own name, 0 Budgeta, 1 Budgetb and so on, so repeating an index asks for
  // a name in use. The request is written out here because exchange() cannot choose the address it
  // is sent from.
  const auto create = [&](int i) {
    const std::string body =
        fmt::format("name=Budget{}&password=secret1&head_mesh=40001&profession=1&side=2&build=1&height=100",
                    std::string(1, static_cast<char>('a' + i)));
    const std::string raw = fmt::format(
        "POST /browser-account/create HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nCookie: qv_client={}\r\nConnection: close\r\n\r\n{}",
        ports.http, body.size(), cookie, body);
    auto reply = httpExchangeFrom(source, ports.http, raw, false, std::chrono::seconds(60));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : httpReply{};
  };
  // Taken before the first creation, so the time allowed for refills below is never less than the
  // time the budget really had.
  const auto began = std::chrono::steady_clock::now();
  // Ten units at five a character make 2 creations in a row.
  constexpr int burst = static_cast<int>(defaultCharacterBurst / namedCharacterUnits);
  for (int i = 0; i < burst; ++i) {
    // After the first creation five units are left. The repeated name must be refused without
    // spending any of them, or the second creation would not go through.
    if (i > 0) {
      const httpReply taken = create(0);
      ASSERT_EQ(taken.status, 409) << i << " " << taken.body;
      EXPECT_EQ(taken.body, "That player name is already in use.\n");
    }
    const httpReply made = create(i);
    ASSERT_EQ(made.status, 204) << i << " " << made.body << server->output();
    cookie = cookieOf(made);  // the new character's browser creates the next
  }
  // The budget gives one unit more every two minutes: a slow build (a
  // sanitizer's) may take that long, and five refills are one more creation.
  int made = burst;
  // made is both the number stored so far and the index of the next unused name: with 2 made, this
  // asks for Budgetc.
  httpReply refused = create(made);
  // Another success is accepted only if enough time has passed to pay for it. One unit in two
  // minutes makes ten minutes a character, so after 12 minutes the whole-number division gives 1
  // and a third creation is allowed, but not a fourth.
  while (refused.status == 204 &&
         made < burst + (std::chrono::steady_clock::now() - began) / (defaultCharacterRefill * namedCharacterUnits)) {
    cookie = cookieOf(refused);
    refused = create(++made);
  }
  EXPECT_EQ(refused.status, 503);
  // The wait named is that for a whole character, not for one unit: 5 times 120 seconds is 600,
  // told as 10 minutes.
  EXPECT_EQ(refused.body, fmt::format("Too many new characters from this address; try again in about {} minutes.\n",
                                      (defaultCharacterRefill * namedCharacterUnits).count() / 60));
  // The login port's default characters draw on the same budget.
  gameClient conversation = mustConnect(ports.login, source);
  ASSERT_FALSE(conversation.send(loginRequest(0x25)));
  // The login port has no status to answer with here; it closes the connection, and the reason is
  // looked for in the server's output.
  auto ended = conversation.closedByServer(std::chrono::seconds(20));
  EXPECT_TRUE(ended && *ended);
  EXPECT_TRUE(server->waitForOutput("too many new characters from this address")) << server->output();
  // So do the browser's new visitors.
  const std::string launch = fmt::format(
      "POST /browser-launch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      ports.http);
  // The launch brings no cookie, so it asks for a new visitor and has to be paid for from the same
  // empty budget.
  auto busy = httpExchangeFrom(source, ports.http, launch);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->status, 503) << busy->body;
  // Another address still creates.
  auto other = gameClient::connect(ports.login, "127.0.3.2");
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->send(loginRequest(0x25)));
  auto list = other->readPacket(std::chrono::seconds(20));
  ASSERT_TRUE(list && !list->empty());
  EXPECT_TRUE(decodeCharacterList(*list));
  auto db = openWorld();
  ASSERT_TRUE(db);
  // Only the creations answered with 204 may be stored; the refused attempts must have left no row
  // behind.
  EXPECT_EQ(value(*db, "SELECT count(*) FROM characters WHERE name LIKE 'Budget%'"), made);
}

// The creator's conversation: one packet at a time, each answer read whole.
struct creationSocket {
  wsClient ws;
  std::string pending;

  error send(const std::vector<std::uint8_t>& packet) {
    return ws.sendBinary(std::string(packet.begin(), packet.end()));
  }
  // The next server packet (its padded bytes); empty when the socket ended.
  std::vector<std::uint8_t> next() {
    for (;;) {
      if (pending.size() >= 8) {
        // Bytes 6 and 7 hold the packet's length, high byte first, which is why at least 8 bytes
        // must be there before it can be read.
        const std::size_t length = static_cast<std::uint8_t>(pending[6]) << 8 | static_cast<std::uint8_t>(pending[7]);
        // Packets are padded to a multiple of four on the wire: a length of 53 takes 56 bytes, one
        // of 56 stays 56. Removing only the stated length would leave the padding to be read as
        // the start of the next packet.
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        if (pending.size() >= padded) {
          std::vector<std::uint8_t> out(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(padded));
          pending.erase(0, padded);
          return out;
        }
      }
      auto m = ws.read(std::chrono::seconds(60));
      // A failed read, a close or a text message gives an empty vector, and a part of a packet
      // still in pending is not returned.
      if (!m || m->what != wsMessage::binary) return {};
      pending += m->data;
    }
  }
};

// Walks through the whole conversation: launch, name reservation, the opening exchanges, creation,
// and the selection that returns the world's address. The refusals before the launch show that
// neither the form nor the socket works out of turn.
TEST_F(BrowserAccountE2E, TheCreatorMakesANamedCharacterOverItsSocket) {
  start();
  // Returns the client even when the server refused the upgrade, because one caller wants to read
  // the status and body of that refusal. Callers that need a conversation check open() themselves.
  const auto createSocket = [&](const std::string& cookie) {
    wsOptions o;
    o.path = "/browser-create";
    o.headers.emplace_back("Cookie", "qv_client=" + cookie);
    auto c = wsClient::connect(ports.http, o);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  };
  const auto launch = [&](const std::string& cookie) {
    return exchange("POST", "/browser-launch?create=1", cookie, "");
  };
  const httpReply early = exchange("POST", "/browser-create", visitorCookie, "name=Nativeone&password=secret1");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "Start character creation first.\n");
  wsClient refused = createSocket(visitorCookie);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Start character creation first.\n");

  // Opened before the launch so that there is a stream of the visitor to lose; its closing is
  // checked once the new character is made.
  wsClient oldStream = worldStream(visitorCookie, visitorID, 'd');
  ASSERT_EQ(launch(visitorCookie).status, 200);
  const httpReply reserved = exchange("POST", "/browser-create", visitorCookie, "name=nativeone&password=secret1");
  ASSERT_EQ(reserved.status, 204) << reserved.body;
  // The name was sent in lower case and comes back as Nativeone; this is the spelling the creation
  // request must use later.
  EXPECT_EQ(reserved.headers.at("x-qv-creation-name"), "Nativeone");

  creationSocket c{createSocket(visitorCookie), {}};
  ASSERT_TRUE(c.ws.open()) << c.ws.status << " " << c.ws.body;
  ASSERT_FALSE(c.send(creationClientPacket(0x22, {})));
  auto challenge = c.next();
  ASSERT_EQ(challenge.size(), 56u);
  EXPECT_EQ(getU32(challenge, 16), 0x24u);
  ASSERT_FALSE(c.send(creationClientPacket(0x25, {})));
  EXPECT_EQ(getU32(c.next(), 16), 0x0Eu);
  ASSERT_FALSE(c.send(creationClientPacket(0x55, {})));
  const auto name = c.next();
  // The text starts at byte 22 behind a two-byte length at 20, so a shorter packet could not be
  // read below. Nativeone, nine letters, fills bytes 22 to 30.
  ASSERT_GE(name.size(), 22u);
  EXPECT_EQ(getU32(name, 16), 0x56u);
  EXPECT_EQ(std::string(name.begin() + 22, name.begin() + 22 + getU16(name, 20)), "Nativeone");

  // A different name is refused; the conversation goes on.
  ASSERT_FALSE(c.send(creationClientPacket(0x0F, creationPayload({.name = "Othername"}))));
  auto other = c.next();
  EXPECT_EQ(getU32(other, 16), 0x10u);
  // The reply type at byte 16 says that the creation was refused, the number at byte 20 why; 31 is
  // the answer to a name other than the reserved one.
  EXPECT_EQ(getU32(other, 20), 31u);
  ASSERT_FALSE(c.send(creationClientPacket(0x0F, creationPayload({.name = "Nativeone"}))));
  const auto made = c.next();
  ASSERT_EQ(getU32(made, 16), 0x11u) << server->output();
  const std::uint32_t id = getU32(made, 20);
  ASSERT_NE(id, 0u);
  // Again: the same answer, nothing stored twice.
  ASSERT_FALSE(c.send(creationClientPacket(0x0F, creationPayload({.name = "Nativeone"}))));
  // A client that repeats its request must get the same id back and not a second character.
  const auto again = c.next();
  EXPECT_EQ(getU32(again, 16), 0x11u);
  EXPECT_EQ(getU32(again, 20), id);
  // The selection's body is just the four bytes of the new id.
  std::vector<std::uint8_t> selection(4);
  putU32(selection, 0, id);
  ASSERT_FALSE(c.send(creationClientPacket(0x16, selection)));
  const auto address = c.next();
  ASSERT_EQ(address.size(), 40u);
  EXPECT_EQ(getU32(address, 16), 0x17u);
  EXPECT_EQ(getU32(address, 20), id);
  // Bytes 24 to 27 are the world's address in reading order and the two after them its port, so
  // the client learns here where to connect next.
  EXPECT_EQ((std::vector<std::uint8_t>(address.begin() + 24, address.begin() + 28)),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(getU16(address, 28), ports.world);
  EXPECT_EQ(closeCode(oldStream), 4001);
  // The browser keeps its cookie, which now leads to the new character.
  EXPECT_EQ(account(visitorCookie).body, "{\"adopted\":true,\"name\":\"Nativeone\",\"visitor\":false}\n");
  EXPECT_EQ(exchange("POST", "/browser-create", visitorCookie, "name=nativetwo&password=secret1").status, 409);

  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  // The coordinates are compared within 0.001 because stored fractions need not equal the decimal
  // text exactly. Characters from the socket start in playfield 4604, those from the account form
  // above in 950.
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM characters WHERE id={} AND playfield=4604 AND "
                                   "abs(position_x-190)<0.001 AND abs(position_y-1.52)<0.001 AND "
                                   "abs(position_z-200)<0.001",
                                   id)),
            1);
  EXPECT_EQ(value(*db, fmt::format("SELECT count(*) FROM items i JOIN item_locations l ON l.item_id=i.id WHERE "
                                   "l.player_id={} AND i.template=116697",
                                   id)),
            0);
  const std::int64_t items = value(*db, fmt::format("SELECT count(*) FROM item_locations WHERE player_id={}", id));
  EXPECT_GT(items, 0);
  // With a first slot of 64 and a span equal to the number of items, the inventory has no gaps:
  // seven items, for example, would have to reach slot 70. The check for more than 0 rules out an
  // empty inventory.
  EXPECT_EQ(value(*db, fmt::format("SELECT max(slot) - min(slot) + 1 FROM item_locations WHERE player_id={}", id)),
            items);
  EXPECT_EQ(value(*db, fmt::format("SELECT min(slot) FROM item_locations WHERE player_id={}", id)), 64);
}

// Creation requests refused for their name cost the address nothing: more
// of them than its whole budget of new characters still leave the creation.
TEST_F(BrowserAccountE2E, TheCreatorSpendsTheBudgetOnlyOnACreationItCanStore) {
  start();
  ASSERT_EQ(exchange("POST", "/browser-launch?create=1", visitorCookie, "").status, 200);
  const httpReply reserved = exchange("POST", "/browser-create", visitorCookie, "name=nativeone&password=secret1");
  ASSERT_EQ(reserved.status, 204) << reserved.body;
  wsOptions o;
  o.path = "/browser-create";
  o.headers.emplace_back("Cookie", "qv_client=" + visitorCookie);
  auto socket = wsClient::connect(ports.http, o);
  ASSERT_TRUE(socket) << socket.error().message();
  creationSocket c{std::move(*socket), {}};
  ASSERT_TRUE(c.ws.open()) << c.ws.status << " " << c.ws.body;
  // Eleven refusals: one more than the address's budget of ten.
  for (int i = 0; i < 11; ++i) {
    // The name differs from the reserved one, so each request is refused and the conversation
    // stays open for the next.
    ASSERT_FALSE(c.send(creationClientPacket(0x0F, creationPayload({.name = "Othername"}))));
    const auto other = c.next();
    ASSERT_EQ(getU32(other, 16), 0x10u) << i;
    EXPECT_EQ(getU32(other, 20), 31u) << i << ": refused for its name, not for the budget";
  }
  ASSERT_FALSE(c.send(creationClientPacket(0x0F, creationPayload({.name = "Nativeone"}))));
  const auto made = c.next();
  // Success after the eleven refusals is the proof that they were free: had each cost even one
  // unit, nothing would be left for this creation.
  EXPECT_EQ(getU32(made, 16), 0x11u) << server->output();
  EXPECT_NE(getU32(made, 20), 0u);
}

// Kills the server in the middle of many parallel claims and creations, starts it again on the
// same database and looks for half-made accounts. What was answered with 204 must still be there,
// and what was not must be there whole or not at all.
TEST_F(BrowserAccountE2E, AKillDuringClaimsAndCreationsLeavesWholeAccounts) {
  constexpr int browsers = 100;
  // Eight letters and the number padded to 18 digits give the 26 characters of a cookie, a
  // different one for each browser.
  const auto cookieFor = [](int i) { return fmt::format("KILLTEST{:018d}", i); };
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (int i = 0; i < browsers; ++i) {
      // The ids run from 5000 to 5099, below the 9999 set in SetUp, so an id above 9999 marks a
      // character made by a creation in the checks at the end.
      const std::uint32_t id = 5000 + static_cast<std::uint32_t>(i);
      ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, playfield, browser_token_hash) VALUES (?, ?, 950, ?)",
                            id, fmt::format("Visitor{}", i), sha256Hex(cookieFor(i))));
      ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
  }
  start();
  struct answered {
    int browser;
    std::string cookie;
    std::string name;
  };
  // Guards accepted, which ten workers append to; done is atomic and needs no lock.
  std::mutex mu;
  std::vector<answered> accepted;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 10; ++t) {
    workers.emplace_back([&, t] {
      // Worker t takes browsers t, t+10, t+20 and so on, so each browser is used exactly once.
      for (int i = t; i < browsers; i += 10) {
        // Even browsers claim, odd ones create; every fourth asks for a name
        // another browser asks for too.
        const std::string name = i % 4 == 3 ? fmt::format("Shared{}", static_cast<char>('a' + i % 8))
                                            : fmt::format("Hero{}", static_cast<char>('a' + i % 26)) +
                                                  std::string(1, static_cast<char>('a' + i / 26));
        // The contested names go to browsers 3, 7, 11 and so on, where i % 8 is 3 or 7, so 25
        // creations compete for Sharedd and Sharedh. The others differ by two letters: browser 30
        // asks for Heroeb.
        std::string body = fmt::format("name={}&password=secret{}", name, i);
        if (i % 2 == 1) body += "&head_mesh=40001&profession=1&side=2&build=1&height=100";
        std::string raw = fmt::format(
            "POST /browser-account/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nCookie: qv_client={}\r\nConnection: close\r\n\r\n{}",
            i % 2 == 0 ? "claim" : "create", ports.http, body.size(), cookieFor(i), body);
        auto reply =
            httpExchangeFrom(fmt::format("127.0.2.{}", 1 + i), ports.http, raw, false, std::chrono::seconds(60));
        if (!reply) return;  // the server is gone
        if (reply->status == 204) {
          std::lock_guard g(mu);
          accepted.push_back({i, cookieOf(*reply), name});
        }
        // Counts every answer, refusals included, since it only measures how far the work has
        // come.
        ++done;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  // Waiting for 30 of the 100 answers puts the kill in the middle of the work, with requests still
  // open. The deadline keeps a stalled server from hanging the test.
  while (done.load() < 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(done.load(), 30) << server->output();
  // SIGKILL cannot be caught, so the server gets no chance to finish or to tidy up as it would
  // with stop().
  server->sendSignal(SIGKILL);
  // Once the workers are joined nothing else touches accepted, so it is read below without the
  // lock.
  for (auto& w : workers) w.join();
  (void)server->wait(std::chrono::seconds(60));
  server.reset();
  login.reset();

  start();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM (SELECT browser_token_hash FROM characters WHERE "
                  "browser_token_hash<>'' GROUP BY browser_token_hash HAVING count(*)>1)"),
            0);
  // Names are compared without regard to case, so two winners of a contested name would show here
  // even if spelled differently.
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM (SELECT lower(name) FROM characters WHERE id<1000000 "
                  "GROUP BY lower(name) HAVING count(*)>1)"),
            0);
  // Every created character has its whole equipment, every item a place.
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM characters c WHERE id>9999 AND id<1000000 AND "
                  "(SELECT count(*) FROM item_locations l WHERE l.player_id=c.id)<>7"),
            0);
  // An item without a location would be the trace of a creation cut off between the two tables.
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM items i WHERE NOT EXISTS "
                  "(SELECT 1 FROM item_locations l WHERE l.item_id=i.id)"),
            0);
  EXPECT_EQ(value(*db,
                  "SELECT count(*) FROM characters c WHERE id<1000000 AND "
                  "(SELECT count(*) FROM players p WHERE p.id=c.id)<>1"),
            0);
  // Each browser answered 204 holds a cookie that leads to its character.
  EXPECT_FALSE(accepted.empty());
  // The cookies were handed out before the kill, so each must still work on the restarted server:
  // a 204 promises that the account is already stored.
  for (const answered& a : accepted) {
    SCOPED_TRACE(a.browser);
    const httpReply who = account(a.cookie);
    ASSERT_EQ(who.status, 200) << who.body;
    EXPECT_EQ(who.body, fmt::format("{{\"adopted\":true,\"name\":\"{}\",\"visitor\":false}}\n", a.name));
  }
}

}  // namespace
}  // namespace qv::testing
