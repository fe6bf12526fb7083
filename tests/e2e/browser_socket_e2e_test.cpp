// The browser's world and chat sockets with the real executable: admission
// (session, origin, bans, the player limit), the plain tunnel, and the
// resumable stream with its close codes.
#include "e2e/world_e2e.hpp"
#include "support/http_client.hpp"
#include "support/websocket_client.hpp"

#include <optional>

namespace qv::testing {
namespace {

constexpr std::uint32_t browserPlayer = 4242;
const std::string cookieValue = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string streamID(char fill) { return std::string(8, fill) + "-0000-4000-8000-" + std::string(12, fill); }

struct BrowserSocketE2E : worldE2E {
  void SetUp() override {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, browserPlayer, "Browser Walker", "secret",
                   {{"browser_token_hash", sha256Hex(cookieValue)}, {"playfield", 950}});
  }

  wsOptions socket(const std::string& path, bool stream, const std::string& cookie = cookieValue) {
    wsOptions o;
    o.path = path;
    if (stream) o.subprotocol = "qv-stream-v1";
    if (!cookie.empty()) o.headers.emplace_back("Cookie", "qv_client=" + cookie);
    return o;
  }
  wsClient open(const wsOptions& o) {
    auto c = wsClient::connect(ports.http, o);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  // A stream socket that sent its handshake and read the first acknowledgement.
  wsClient openStream(const std::string& path, const std::string& id, const wsOptions* given = nullptr) {
    wsClient c = open(given ? *given : socket(path, true));
    EXPECT_TRUE(c.open()) << c.status << " " << c.body;
    EXPECT_FALSE(c.sendHandshake(id, "0", "0"));
    auto ack = c.read();
    EXPECT_TRUE(ack && ack->what == wsMessage::text) << server->output();
    if (ack) {
      EXPECT_EQ(ack->data, R"({"received":"0"})");
    }
    return c;
  }
  // Reads the stream's data until `bytes` holds a whole world packet of
  // `type`; answers every payload read.
  static std::string readWorldUntil(wsClient& c, std::uint32_t type, std::uint64_t& position) {
    std::string bytes;
    for (int i = 0; i < 400; ++i) {
      auto m = c.read(std::chrono::seconds(20));
      if (!m || m->what == wsMessage::close) break;
      if (m->what != wsMessage::binary) continue;
      auto f = parseStreamFrame(m->data);
      if (!f) break;
      EXPECT_EQ(f->position, position);
      position += f->payload.size();
      bytes += f->payload;
      // Packets: a 16-byte header with the length at 6, padded to 4.
      for (std::size_t at = 0; at + 16 <= bytes.size();) {
        const std::size_t length =
            static_cast<std::uint8_t>(bytes[at + 6]) << 8 | static_cast<std::uint8_t>(bytes[at + 7]);
        if (length < 16 || at + length > bytes.size()) break;
        const packetBytes p(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (isGame(p) && typeOf(p) == type) return bytes;
        at += (length + 3) & ~std::size_t{3};
      }
    }
    return {};
  }
  static std::string bytesOf(const packetBytes& p) { return std::string(p.begin(), p.end()); }
};

TEST_F(BrowserSocketE2E, AdmissionRefusesWithoutASessionFromAForeignOriginAndWhenBanned) {
  start();
  auto none = open(socket("/browser-world", true, ""));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "Open the game page to start a visitor session.\n");
  auto stranger = open(socket("/browser-chat", true, "NOTACOOKIEOFANYONE234567AB"));
  EXPECT_EQ(stranger.status, 401);

  wsOptions evil = socket("/browser-world", true);
  evil.headers.emplace_back("Origin", "http://evil.example");
  EXPECT_EQ(open(evil).status, 403);

  stop();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (?)", browserPlayer));
  }
  start();
  auto banned = open(socket("/browser-chat", false));
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, "Game access is banned.\n");
}

TEST_F(BrowserSocketE2E, ATunnelCarriesTheWorldConnectionAndATextMessageEndsIt) {
  start();
  auto c = open(socket("/browser-world", false));
  ASSERT_TRUE(c.open()) << c.status << " " << c.body;
  EXPECT_EQ(c.subprotocol, "");
  ASSERT_FALSE(c.sendBinary(bytesOf(joinFrame(browserPlayer))));
  std::string bytes;
  bool pictured = false;
  for (int i = 0; i < 400 && !pictured; ++i) {
    auto m = c.read(std::chrono::seconds(20));
    ASSERT_TRUE(m) << server->output();
    ASSERT_EQ(m->what, wsMessage::binary);
    bytes += m->data;
    pictured = bytes.find(be32(playfieldMessage)) != std::string::npos;
  }
  EXPECT_TRUE(pictured);
  ASSERT_FALSE(c.sendText("not game bytes"));
  for (int i = 0; i < 400; ++i) {
    auto m = c.read(std::chrono::seconds(20));
    ASSERT_TRUE(m) << server->output();
    if (m->what != wsMessage::close) continue;
    EXPECT_EQ(m->code, 1003);
    break;
  }
}

TEST_F(BrowserSocketE2E, AWorldStreamResumesAfterASocketLossAndASecondConnectionEndsIt) {
  start();
  const std::string id = streamID('a');
  // Every socket comes through a proxy on this host.
  wsOptions forwarded = socket("/browser-world", true);
  forwarded.headers.emplace_back("X-Forwarded-For", "1.2.3.4, 5.6.7.8");
  wsClient first = openStream("/browser-world", id, &forwarded);
  const std::string join = bytesOf(joinFrame(browserPlayer));
  ASSERT_FALSE(first.sendData(0, join));
  std::uint64_t position = 0;
  const std::string picture = readWorldUntil(first, gameTimeMessage, position);
  ASSERT_FALSE(picture.empty()) << server->output();
  EXPECT_NE(picture.find(be32(playfieldMessage)), std::string::npos);

  // The socket is lost without a close frame; the browser comes back having
  // kept 16 bytes of the output: the rest is sent again from there.
  first.dropAbruptly();
  wsClient again = open(forwarded);
  ASSERT_TRUE(again.open());
  ASSERT_FALSE(again.sendHandshake(id, "16", std::to_string(join.size())));
  auto ack = again.read();
  ASSERT_TRUE(ack) << server->output();
  EXPECT_EQ(parseStreamAcknowledgement(ack->data), join.size());
  auto resent = again.read();
  ASSERT_TRUE(resent && resent->what == wsMessage::binary);
  auto frame = parseStreamFrame(resent->data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->position, 16u);
  EXPECT_EQ(frame->payload.substr(0, 16), picture.substr(16, 16));

  // Offsets beyond what the server holds, or a malformed handshake.
  auto beyond = open(forwarded);
  ASSERT_FALSE(beyond.sendHandshake(id, "999999999", "0"));
  auto closed = beyond.read();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->what, wsMessage::close);
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "Invalid stream offset");

  // A second world connection of the character ends the stream with 4001.
  wsClient other = openStream("/browser-world", streamID('b'), &forwarded);
  ASSERT_FALSE(other.sendData(0, join));
  for (int i = 0; i < 400; ++i) {
    auto m = again.read(std::chrono::seconds(20));
    ASSERT_TRUE(m) << server->output();
    if (m->what != wsMessage::close) continue;
    EXPECT_EQ(m->code, 4001);
    EXPECT_EQ(m->reason, "Character connected elsewhere");
    break;
  }
  // Resuming the ended stream: the character is connected elsewhere.
  auto late = open(forwarded);
  ASSERT_FALSE(late.sendHandshake(id, "16", "0"));
  closed = late.read();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4001);
  EXPECT_EQ(closed->reason, "Character connected elsewhere");
  other.dropAbruptly();

  // The address saved at the attach is the proxy's last forwarded one.
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  auto ip = db->queryValue<std::string>("SELECT last_ip FROM players WHERE id=?", browserPlayer);
  ASSERT_TRUE(ip && *ip) << (ip ? "no row" : ip.error().message());
  EXPECT_EQ(**ip, "5.6.7.8");
}

TEST_F(BrowserSocketE2E, HandshakeFaultsGetTheirCloseCodes) {
  start();
  struct row {
    std::string stream, received, acknowledged;
    std::uint16_t code;
    std::string reason;
  };
  const row rows[] = {
      {std::string(35, 'x'), "0", "0", 1008, "Invalid stream handshake"},
      {std::string(37, 'x'), "0", "0", 1008, "Invalid stream handshake"},
      {streamID('c'), "-1", "0", 1008, "Invalid stream handshake"},
      {streamID('d'), "5", "0", 1008, "Game session is no longer available"},
  };
  for (const auto& r : rows) {
    auto c = open(socket("/browser-chat", true));
    ASSERT_TRUE(c.open());
    ASSERT_FALSE(c.sendHandshake(r.stream, r.received, r.acknowledged));
    auto m = c.read();
    ASSERT_TRUE(m) << r.stream << " " << m.error().message();
    EXPECT_EQ(m->what, wsMessage::close);
    EXPECT_EQ(m->code, r.code) << r.stream;
    EXPECT_EQ(m->reason, r.reason);
  }
  // A number where a string belongs, or a binary first message: dropped
  // without a close frame.
  auto number = open(socket("/browser-chat", true));
  ASSERT_FALSE(number.sendText(R"({"stream":")" + streamID('e') + R"(","received":0,"acknowledged":"0"})"));
  EXPECT_FALSE(number.read());
  EXPECT_TRUE(number.ended);
  auto binary = open(socket("/browser-chat", true));
  ASSERT_FALSE(binary.sendBinary("12345678"));
  EXPECT_FALSE(binary.read());
  EXPECT_TRUE(binary.ended);

  // Data with a gap, an acknowledgement beyond the end, and the close request.
  auto gap = openStream("/browser-chat", streamID('f'));
  ASSERT_FALSE(gap.sendData(3, "abc"));
  // The chat server's greeting may come first.
  auto m = gap.read();
  for (; m && m->what != wsMessage::close; m = gap.read()) {
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, 1002);
  EXPECT_EQ(m->reason, "Invalid stream data");
  auto ackBeyond = openStream("/browser-chat", streamID('g'));
  ASSERT_FALSE(ackBeyond.sendAcknowledgement(1u << 30));
  for (;;) {
    m = ackBeyond.read();
    ASSERT_TRUE(m);
    if (m->what == wsMessage::close) break;
  }
  EXPECT_EQ(m->code, 1002);
  EXPECT_EQ(m->reason, "Invalid stream acknowledgement");
  auto ending = openStream("/browser-chat", streamID('h'));
  ASSERT_FALSE(ending.sendCloseControl());
  for (;;) {
    m = ending.read();
    ASSERT_TRUE(m);
    if (m->what == wsMessage::close) break;
  }
  EXPECT_EQ(m->code, 1000);
  EXPECT_EQ(m->reason, "Game connection ended");
  // A second socket on the same stream drops the first at once.
  auto one = openStream("/browser-chat", streamID('i'));
  auto two = open(socket("/browser-chat", true));
  ASSERT_FALSE(two.sendHandshake(streamID('i'), "0", "0"));
  ASSERT_TRUE(two.read());
  for (;;) {
    auto r = one.read();
    if (!r) break;
    ASSERT_NE(r->what, wsMessage::close);
  }
  EXPECT_TRUE(one.ended);
}

// With nothing to say, the server still acknowledges every 20 s, which keeps
// the browser's silence limit from ending the socket.
TEST_F(BrowserSocketE2E, AnIdleStreamIsAcknowledgedAgain) {
  start();
  wsClient c = openStream("/browser-chat", streamID('t'));
  std::optional<std::string> again;
  for (int i = 0; i < 20 && !again; ++i) {
    auto m = c.read(std::chrono::seconds(45));
    ASSERT_TRUE(m) << m.error().message() << server->output();
    ASSERT_NE(m->what, wsMessage::close) << m->code << " " << m->reason;
    if (m->what == wsMessage::text) again = m->data;
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, R"({"received":"0"})");
}

TEST_F(BrowserSocketE2E, AStopEndsEveryStreamAttachedOrNot) {
  // Ten browsers, four chat streams each (the most one browser may keep).
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (int b = 1; b < 10; ++b) {
      storeCharacter(*db, browserPlayer + static_cast<std::uint32_t>(b), fmt::format("Browser Walker{}", b), "secret",
                     {{"browser_token_hash", sha256Hex(fmt::format("{}{}", cookieValue.substr(1), b))}});
    }
  }
  start();
  std::vector<wsClient> held;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("{:08d}-0000-4000-8000-{:012d}", i, i);
    const int b = i / 4;
    auto o = socket("/browser-chat", true, b == 0 ? cookieValue : fmt::format("{}{}", cookieValue.substr(1), b));
    o.source = fmt::format("127.0.{}.{}", 1 + i / 16, 1 + i % 16);
    wsClient c = openStream("/browser-chat", id, &o);
    if (i % 2 == 0) {
      c.dropAbruptly();
    } else {
      held.push_back(std::move(c));
    }
  }
  server->sendSignal(SIGTERM);
  const auto ended = server->wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended && ended->status) << server->output();
  EXPECT_EQ(*ended->status, 0) << server->output();
  server.reset();
  login.reset();
}

}  // namespace
}  // namespace qv::testing
