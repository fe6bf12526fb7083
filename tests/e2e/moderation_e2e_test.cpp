// Kicks and bans from the console with the real executable: a kick closes the
// player's world and chat connections and its browser stream (4003) and lets
// it come back; a ban refuses new logins and an unban kicks nobody; an
// address ban reaches every connection from that address, whoever it is.
#include "e2e/social_e2e.hpp"
#include "support/websocket_client.hpp"

#include <chrono>
#include <string>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// The admin paths and the SQL expectations below spell these ids as literals (5 is Anna, "6" the
// one banned row), so a change here must be made there too.
constexpr std::uint32_t moderatedAnna = 5, moderatedBert = 6, moderatedDora = 8, moderatedWalker = 4242;
constexpr const char* moderatedPassword = "lantern";
// The database gets only the SHA-256 hash of this value, while the browser connections send the
// value itself after "qv_client=".
const std::string moderatedCookie = "MODERATIONCOOKIEABCDEFGHIJ";

struct ModerationE2E : socialE2E {
  // Runs before start(): a first run makes the database, then the rows go in directly.
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name] :
         {std::pair{moderatedAnna, "Anna"}, std::pair{moderatedBert, "Bert"}, std::pair{moderatedDora, "Dora"}}) {
      storeCharacter(*db, id, name, moderatedPassword, {{"playfield", 950}, {"level", 1}, {"profession", 1}});
    }
    // The walker has no use for moderatedPassword: it is recognised by the hash of its cookie and
    // never goes through enterFrom.
    storeCharacter(*db, moderatedWalker, "Browser Walker", "secret",
                   {{"browser_token_hash", sha256Hex(moderatedCookie)}, {"playfield", 950}});
    storeAdminSession(*db);
    // Closed here so that this handle is gone before the test starts the server on the same
    // database.
    ASSERT_FALSE(db->close());
  }

  // The answer's status, with its body and the server's log on failure.
  int status(const std::string& path, const std::string& body = "") {
    // Only 303 counts as success. A request without a reply yields 0, which no caller expects, so
    // the caller's own comparison fails as well.
    auto reply = adminRequest("POST", path, body);
    EXPECT_TRUE(reply) << path << ": " << reply.error().message();
    if (!reply) return 0;
    if (reply->status != 303) ADD_FAILURE() << path << " " << body << ": " << reply->status << " " << reply->body;
    return reply->status;
  }

  // Lists, selects and joins a stored character from `source`, reads its
  // picture and says it is ready.
  gameClient enterFrom(std::uint32_t id, const std::string& name, const std::string& source) {
    gameClient conversation = selectAlone(id, name, moderatedPassword, source);
    // Joins from the same source as the selection, because the world join is admitted by the
    // address that selected the character. The login conversation stays open until this function
    // returns.
    gameClient c = mustConnect(ports.world, source);
    EXPECT_FALSE(c.send(joinFrame(id)));
    (void)readUntil(c, gameTimeMessage, id);
    EXPECT_FALSE(c.send(gameFrame(characterReadyMessage, id, "")));
    return c;
  }
  // Whether the chat connection still answers an echo.
  static bool echoes(chatTestClient& c) {
    // Other chat frames may arrive before the echo and are skipped. A failed send, a read that
    // gives nothing within 20 s, or a frame of type 0xFFFF means the connection no longer answers.
    if (c.send(100, "still here")) return false;
    for (;;) {
      auto f = c.readFrame(20s);
      if (!f || f->type == 0xFFFF) return false;
      if (f->type == 100) return f->body == "still here";
    }
  }
  // The browser player's world stream, joined and pictured.
  wsClient browserStream(char fill) {
    wsOptions o;
    o.path = "/browser-world";
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", "qv_client=" + moderatedCookie);
    auto c = wsClient::connect(ports.http, o);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->open()) << c->status << " " << c->body;
    // Builds an id in UUID form: 'a' gives aaaaaaaa-0000-4000-8000-aaaaaaaaaaaa. The fill should
    // therefore be a hexadecimal digit.
    const std::string id = std::string(8, fill) + "-0000-4000-8000-" + std::string(12, fill);
    EXPECT_FALSE(c->sendHandshake(id, "0", "0"));
    (void)c->read();  // the first acknowledgement
    const packetBytes join = joinFrame(moderatedWalker);
    EXPECT_FALSE(c->sendData(0, std::string(join.begin(), join.end())));
    std::string bytes;
    // Payloads are joined before the search, so a message type split over two stream frames is
    // still found. The limit of 400 messages, skipped ones included, keeps a stream that never
    // sends the picture from looping forever.
    for (int i = 0; i < 400 && bytes.find(be32(gameTimeMessage)) == std::string::npos; ++i) {
      auto m = c->read(20s);
      if (!m || m->what == wsMessage::close) break;
      if (m->what != wsMessage::binary) continue;
      if (auto f = parseStreamFrame(m->data)) bytes += f->payload;
    }
    EXPECT_NE(bytes.find(be32(gameTimeMessage)), std::string::npos) << server->output();
    return std::move(*c);
  }
  // The close the stream ends with: code and reason.
  static std::pair<std::uint16_t, std::string> closeOf(wsClient& c) {
    // Data sent before the close is read and dropped. A failed read or 4000 messages without a
    // close give code 0, which can't match the expected 4003.
    for (int i = 0; i < 4000; ++i) {
      auto m = c.read(20s);
      if (!m) return {0, m.error().message()};
      if (m->what == wsMessage::close) return {m->code, m->reason};
    }
    return {0, "no close"};
  }
  // True once the server has ended the connection within the time allowed; packets still queued
  // before the end do no harm.
  static bool ends(gameClient& c) { return c.readToEnd(20s).has_value(); }
  // The refused client sees only its connection end, so the reason is looked for in the server's
  // output, where the line names the login port.
  std::string loginRefusal() const { return fmt::format("Connection on port {}: Game access is banned.", ports.login); }
};

const std::pair<std::uint16_t, std::string> moderatedStreamEnd{4003, "An administrator ended this session"};

TEST_F(ModerationE2E, AKickEndsEveryConnectionOfThePlayerWhoMayComeBack) {
  seed();
  start();
  gameClient anna = enterFrom(moderatedAnna, "Anna", "127.0.0.1");
  chatTestClient annaChat = chatAs(moderatedAnna, "127.0.0.1");
  wsClient walker = browserStream('a');

  EXPECT_EQ(status("/admin/players/5/kick"), 303);
  EXPECT_TRUE(ends(anna)) << server->output();
  EXPECT_TRUE(annaChat.waitClosed(20s));
  // Goes through the whole login again, which shows that the kick left nothing behind that refuses
  // the player.
  gameClient again = enterFrom(moderatedAnna, "Anna", "127.0.0.1");
  chatTestClient chatAgain = chatAs(moderatedAnna, "127.0.0.1");
  EXPECT_TRUE(echoes(chatAgain));

  EXPECT_EQ(status("/admin/players/4242/kick"), 303);
  EXPECT_EQ(closeOf(walker), moderatedStreamEnd);
  EXPECT_EQ(status("/admin/players/8/kick"), 303) << "a player who is not connected";
  // Asked after both later kicks, so the echo covers the walker's and the absent player's.
  EXPECT_TRUE(echoes(chatAgain)) << "only the kicked player goes";
  again.close();
  stop();
}

TEST_F(ModerationE2E, ABanRefusesNewLoginsAndAnUnbanKicksNobody) {
  seed();
  start();
  gameClient bert = enterFrom(moderatedBert, "Bert", "127.0.0.2");
  chatTestClient bertChat = chatAs(moderatedBert, "127.0.0.2");
  wsClient walker = browserStream('b');

  EXPECT_EQ(status("/admin/players/6/ban"), 303);
  EXPECT_TRUE(ends(bert));
  EXPECT_TRUE(bertChat.waitClosed(20s));
  // group_concat joins all rows, so a second ban would show up as a longer text and fail the
  // comparison.
  EXPECT_EQ(storedText("SELECT group_concat(player_id) FROM player_bans"), "6");
  // The login server refuses the selection.
  gameClient conversation = mustConnect(ports.login, "127.0.0.2");
  ASSERT_FALSE(conversation.send(loginRequest(0x0F, be32(moderatedBert))));
  EXPECT_TRUE(conversation.readToEnd(20s));
  EXPECT_TRUE(server->waitForOutput(loginRefusal())) << server->output();

  // A banned browser player: its stream ends, and the browser routes refuse it.
  EXPECT_EQ(status("/admin/players/4242/ban"), 303);
  EXPECT_EQ(closeOf(walker), moderatedStreamEnd);
  wsOptions chatSocket;
  chatSocket.path = "/browser-chat";
  chatSocket.headers.emplace_back("Cookie", "qv_client=" + moderatedCookie);
  auto refused = wsClient::connect(ports.http, chatSocket);
  // A refused upgrade still gives a client carrying the HTTP status and body; this checks only
  // that an answer came.
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Game access is banned.\n");

  // Unbanning a connected player leaves it connected.
  gameClient anna = enterFrom(moderatedAnna, "Anna", "127.0.0.1");
  chatTestClient annaChat = chatAs(moderatedAnna, "127.0.0.1");
  // Player 5 was never banned, yet the unban is answered 303 like the other two.
  for (const char* id : {"6", "4242", "5"}) EXPECT_EQ(status(fmt::format("/admin/players/{}/unban", id)), 303);
  EXPECT_EQ(storedText("SELECT count(*) FROM player_bans"), "0");
  EXPECT_TRUE(echoes(annaChat));
  gameClient bertAgain = enterFrom(moderatedBert, "Bert", "127.0.0.2");
  bertAgain.close();
  anna.close();
  stop();
}

TEST_F(ModerationE2E, AnAddressBanReachesEveryConnectionFromThatAddress) {
  seed();
  start();
  gameClient anna = enterFrom(moderatedAnna, "Anna", "127.0.0.1");
  chatTestClient annaChat = chatAs(moderatedAnna, "127.0.0.1");
  gameClient dora = enterFrom(moderatedDora, "Dora", "127.0.0.1");
  gameClient bert = enterFrom(moderatedBert, "Bert", "127.0.0.2");
  chatTestClient bertChat = chatAs(moderatedBert, "127.0.0.2");
  wsClient walker = browserStream('c');

  // Bert's stored address is another one.
  auto changed = adminRequest("POST", "/admin/players/6/ban-ip", "ip=127.0.0.1");
  // These requests bypass status(), which would report any answer but 303 as a failure.
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 409);
  EXPECT_EQ(changed->body, "The player's address changed. Reload the player page.\n");
  auto invalid = adminRequest("POST", "/admin/players/5/ban-ip", "ip=127.0.0.256");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  auto unknown = adminRequest("POST", "/admin/players/77/ban-ip", "ip=127.0.0.1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Checked before the real ban, so it proves that none of the three refused requests stored a
  // row.
  EXPECT_EQ(storedText("SELECT count(*) FROM ip_bans"), "0");

  // The mapped spelling of Anna's address bans the dotted form.
  EXPECT_EQ(status("/admin/players/5/ban-ip", "ip=%3A%3Affff%3A127.0.0.1"), 303);
  EXPECT_EQ(storedText("SELECT group_concat(ip) FROM ip_bans"), "127.0.0.1");
  EXPECT_TRUE(ends(anna));
  EXPECT_TRUE(annaChat.waitClosed(20s));
  EXPECT_TRUE(ends(dora)) << "another player from the address";
  EXPECT_EQ(closeOf(walker), moderatedStreamEnd);
  EXPECT_TRUE(echoes(bertChat)) << "a player from elsewhere stays";
  gameClient conversation = mustConnect(ports.login, "127.0.0.1");
  // The request names no character, so the refusal can rest only on the address.
  ASSERT_FALSE(conversation.send(loginRequest(0x25)));
  EXPECT_TRUE(conversation.readToEnd(20s));
  EXPECT_TRUE(server->waitForOutput(loginRefusal())) << server->output();

  // Yet another spelling: 0:0:0:0:0:ffff:7f00:1, where 7f00 is 127.0 and 1 is 0.1. It has to come
  // down to the stored dotted form to remove the row.
  EXPECT_EQ(status("/admin/ip-bans/unban", "ip=0%3A0%3A0%3A0%3A0%3Affff%3A7f00%3A1"), 303);
  EXPECT_EQ(storedText("SELECT count(*) FROM ip_bans"), "0");
  gameClient back = enterFrom(moderatedAnna, "Anna", "127.0.0.1");
  back.close();
  bert.close();
  stop();
}

}  // namespace
}  // namespace qv::testing
