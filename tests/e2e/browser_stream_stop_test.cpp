// A stop must end whatever browser chat streams are doing: each row leaves
// the streams in one state a hostile or unlucky browser can bring about (a
// socket written to and never read, a frame half sent, a second socket on
// the same stream, a control close with the game's output unread, ...),
// then SIGINT must end the process with status 0.
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"
#include "support/websocket_client.hpp"

#include <random>

namespace qv::testing {
namespace {

constexpr std::uint32_t stopPlayer = 4344;
const std::string stopCookie = "STOPSTREAMCOOKIEABCDEFGHIJ";

// The browser side of one row: its sockets stay open until the stop is over.
struct streamScene {
  int port = 0;
  std::vector<wsClient> held;

  wsOptions options(const std::string& path, const std::string& source = "") const {
    wsOptions o;
    o.path = path;
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", "qv_client=" + stopCookie);
    o.source = source;
    o.timeout = std::chrono::seconds(10);
    return o;
  }
  // An upgraded chat socket that has sent nothing yet.
  wsClient bare(const std::string& source = "") {
    auto c = wsClient::connect(port, options("/browser-chat", source));
    EXPECT_TRUE(c && c->open());
    return std::move(*c);
  }
  // A chat socket attached to stream `n`: the server's first acknowledgement
  // has come.
  wsClient chat(unsigned n, const std::string& source = "", std::string_view received = "0") {
    wsClient c = bare(source);
    EXPECT_FALSE(c.sendHandshake(numberedStreamID(n), received, "0"));
    auto first = c.read(std::chrono::seconds(20));
    EXPECT_TRUE(first && first->what == wsMessage::text);
    return c;
  }
  // The character joins the world over its own stream (only a character in
  // the world may log into chat); the socket is read until the join is
  // answered and then never again.
  void joinWorld() {
    auto w = wsClient::connect(port, options("/browser-world"));
    ASSERT_TRUE(w && w->open());
    ASSERT_FALSE(w->sendHandshake(numberedStreamID(0xFFFF), "0", "0"));
    const packetBytes join = joinFrame(stopPlayer);
    ASSERT_FALSE(w->sendData(0, std::string(join.begin(), join.end())));
    std::string bytes;
    for (int m = 0; m < 2000 && bytes.find(be32(gameTimeMessage)) == std::string::npos; ++m) {
      auto got = w->read(std::chrono::seconds(30));
      ASSERT_TRUE(got && got->what != wsMessage::close);
      if (auto f = got->what == wsMessage::binary ? parseStreamFrame(got->data) : std::nullopt) bytes += f->payload;
    }
    held.push_back(std::move(*w));
  }
  // Logs the stream into chat and asks for `echoes` echoes of 60 KB; answers
  // the stream position after them.
  static std::uint64_t loginAndFlood(wsClient& c, int echoes, std::uint64_t from = 0) {
    std::uint64_t at = from;
    if (from == 0) {
      const std::string login = chatLoginFrame(stopPlayer);
      EXPECT_FALSE(c.sendData(0, login));
      at = login.size();
    }
    for (int i = 0; i < echoes; ++i) {
      const std::string echo = chatFrameBytes(100, std::string(60000, 'e'));
      if (c.sendData(at, echo)) break;  // the server may stop reading a socket it is done with
      at += echo.size();
    }
    return at;
  }
};

struct stopCase {
  const char* name;
  std::function<void(streamScene&)> sequence;
};

// Mixed frames as a fuzzer sends them, from a fixed seed: logins (some
// mutated), chat frames of random types, raw bytes, controls, stray
// opcodes, pings, closes, floods, and sockets dropped and reopened on the
// same few stream ids from several addresses.
void mixedFrames(streamScene& s, unsigned seed) {
  std::mt19937 rng(seed);
  const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const auto bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  };
  const auto open = [&](unsigned client) {
    wsClient c = s.bare(fmt::format("127.0.{}.{}", client % 4, 1 + client));
    (void)c.sendHandshake(numberedStreamID(0x500 + pick(6)), pick(4) == 0 ? "5" : "0", "0");
    return c;
  };
  std::vector<wsClient> clients;
  std::vector<std::uint64_t> positions;
  for (unsigned i = 0; i < 6; ++i) {
    clients.push_back(open(i));
    positions.push_back(0);
  }
  for (int step = 0; step < 600; ++step) {
    const unsigned i = pick(static_cast<unsigned>(clients.size()));
    wsClient& c = clients[i];
    std::uint64_t& at = positions[i];
    const std::string login = chatLoginFrame(stopPlayer, pick(2) ? "a" : "", pick(2) ? "b" : "");
    switch (pick(13)) {
      case 0:
        (void)c.sendData(at, login);
        at += login.size();
        break;
      case 1: {
        std::string bad = login;
        bad[pick(static_cast<unsigned>(bad.size()))] ^= static_cast<char>(1 + pick(255));
        (void)c.sendData(at, bad);
        at += bad.size();
        break;
      }
      case 2: {
        const std::string f = chatFrameBytes(static_cast<std::uint16_t>(pick(120)), bytes(4));
        (void)c.sendData(at, f);
        at += f.size();
        break;
      }
      case 3:
        (void)c.sendBinary(bytes(1 + pick(63)));
        break;
      case 4: {
        static const char* const controls[] = {R"({"received":"0"})",
                                               R"({"received":"99999"})",
                                               R"({"close":false})",
                                               R"({"close":true})",
                                               "{}",
                                               R"({"received":7})",
                                               "not json"};
        (void)c.sendText(controls[pick(7)]);
        break;
      }
      case 5:
        (void)c.sendFrame(static_cast<int>(pick(16)), bytes(pick(20)), pick(2) == 0);
        break;
      case 6:
        (void)c.sendFrame(9, bytes(pick(10)));
        break;
      case 7:
        (void)c.sendFrame(2, bytes(8 + pick(8)), false);
        break;
      case 8:
        (void)c.sendFrame(8, bytes(pick(6)));
        break;
      case 9:
        if (pick(2)) c.dropAbruptly();
        clients[i] = open(i);
        positions[i] = 0;
        break;
      case 10:
        if (pick(2)) {
          (void)c.read(std::chrono::milliseconds(1));
        } else {
          for (unsigned j = 1 + pick(10); j > 0; --j) {
            const std::string echo = chatFrameBytes(100, std::string(60000, 'x'));
            if (c.sendData(at, echo)) break;
            at += echo.size();
          }
        }
        break;
      default: {
        static const std::uint16_t types[] = {3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 42, 64, 66, 110};
        const std::string f = chatFrameBytes(types[pick(14)], bytes(8));
        (void)c.sendData(at, f);
        at += f.size();
        break;
      }
    }
  }
  for (auto& c : clients) s.held.push_back(std::move(c));
}

// The stream's game connection ends (its chat login names another
// character) while the socket's reader waits for the next frame: the server
// starts its close handshake. The browser holds back its answer and sends
// `broken`, a frame the server must fail the socket for while its own close
// still waits for the answer.
void brokenFrameDuringTheServersClose(streamScene& s, int opcode, const std::string& payload, bool fin) {
  wsClient c = s.chat(1);
  c.answersClose = false;
  (void)c.sendData(0, chatLoginFrame(stopPlayer + 1));
  bool closing = false;
  for (int i = 0; i < 100 && !closing; ++i) {
    auto m = c.read(std::chrono::seconds(20));
    if (!m) break;
    closing = m->what == wsMessage::close;
  }
  EXPECT_TRUE(closing);
  (void)c.sendFrame(opcode, payload, fin);
  s.held.push_back(std::move(c));
}

const std::vector<stopCase> stopCases = {
    {"a socket that never sends its handshake", [](streamScene& s) { s.held.push_back(s.bare()); }},
    {"an attached stream with nothing to do", [](streamScene& s) { s.held.push_back(s.chat(1)); }},
    {"a flood of echoes never read",
     [](streamScene& s) {
       wsClient c = s.chat(1);
       streamScene::loginAndFlood(c, 40);
       s.held.push_back(std::move(c));
     }},
    {"a control close while the game's output is unread",
     [](streamScene& s) {
       wsClient c = s.chat(1);
       streamScene::loginAndFlood(c, 40);
       (void)c.sendCloseControl();
       s.held.push_back(std::move(c));
     }},
    {"the socket dropped while it is written to",
     [](streamScene& s) {
       wsClient c = s.chat(1);
       streamScene::loginAndFlood(c, 40);
       c.dropAbruptly();
     }},
    {"a second socket on the stream while the first is written to",
     [](streamScene& s) {
       wsClient first = s.chat(1);
       const std::uint64_t at = streamScene::loginAndFlood(first, 40);
       wsClient second = s.chat(1, "127.0.0.2");
       streamScene::loginAndFlood(second, 10, at);
       s.held.push_back(std::move(first));
       s.held.push_back(std::move(second));
     }},
    {"two sockets taking turns on one stream, both dropped, a third resuming",
     [](streamScene& s) {
       wsClient first = s.chat(1);
       const std::uint64_t at = streamScene::loginAndFlood(first, 20);
       wsClient second = s.chat(1, "127.0.0.2");
       (void)first.sendData(at, chatFrameBytes(100, std::string(60000, 'f')));
       (void)second.sendData(at, chatFrameBytes(100, std::string(60000, 's')));
       first.dropAbruptly();
       second.dropAbruptly();
       wsClient third = s.bare("127.0.0.3");
       (void)third.sendHandshake(numberedStreamID(1), "0", "1");
       s.held.push_back(std::move(third));
     }},
    {"a message left unfinished after its first fragment",
     [](streamScene& s) {
       wsClient c = s.chat(1);
       streamScene::loginAndFlood(c, 5);
       (void)c.sendFrame(2, std::string(12, 'p'), false);
       s.held.push_back(std::move(c));
     }},
    {"a reserved opcode, a text inside a fragmented message, pings and a short close",
     [](streamScene& s) {
       wsClient a = s.chat(1);
       streamScene::loginAndFlood(a, 5);
       (void)a.sendFrame(3, "xx");
       wsClient b = s.chat(2);
       (void)b.sendFrame(2, "12345678", false);
       (void)b.sendText("x");
       wsClient c = s.chat(3);
       for (int i = 0; i < 50; ++i) (void)c.sendFrame(9, "p");
       wsClient d = s.chat(4);
       (void)d.sendFrame(8, std::string(1, '\x03'));
       for (auto* w : {&a, &b, &c, &d}) s.held.push_back(std::move(*w));
     }},
    {"a mutated login and frames of unknown types",
     [](streamScene& s) {
       wsClient c = s.chat(1);
       std::string login = chatLoginFrame(stopPlayer, "a", "b");
       login[5] ^= 0x40;
       (void)c.sendData(0, login);
       std::uint64_t at = login.size();
       for (std::uint16_t type : {3, 9, 42, 66, 110, 119}) {
         const std::string f = chatFrameBytes(type, std::string(8, '\x7f'));
         (void)c.sendData(at, f);
         at += f.size();
       }
       s.held.push_back(std::move(c));
     }},
    {"data and acknowledgements at impossible positions",
     [](streamScene& s) {
       wsClient a = s.chat(1);
       (void)a.sendData(1000, chatLoginFrame(stopPlayer));
       wsClient b = s.chat(2);
       streamScene::loginAndFlood(b, 5);
       (void)b.sendText(R"({"received":"99999999"})");
       wsClient c = s.bare();
       (void)c.sendHandshake(numberedStreamID(3), "77", "0");
       for (auto* w : {&a, &b, &c}) s.held.push_back(std::move(*w));
     }},
    {"streams past the browser's cap, their sockets dropped and reopened",
     [](streamScene& s) {
       for (unsigned n = 0; n < 12; ++n) {
         // Past the cap a handshake may be refused: nothing is read.
         wsClient c = s.bare(fmt::format("127.0.1.{}", 1 + n));
         (void)c.sendHandshake(numberedStreamID(0x100 + n), "0", "0");
         streamScene::loginAndFlood(c, 2);
         if (n % 2) c.dropAbruptly();
         else s.held.push_back(std::move(c));
       }
     }},
    {"a reserved opcode while the server's close waits for its answer",
     [](streamScene& s) { brokenFrameDuringTheServersClose(s, 3, "xx", true); }},
    {"a close frame of one byte while the server's close waits for its answer",
     [](streamScene& s) { brokenFrameDuringTheServersClose(s, 8, std::string(1, '\x03'), true); }},
    {"a continuation with no message begun while the server's close waits for its answer",
     [](streamScene& s) { brokenFrameDuringTheServersClose(s, 0, "cont", true); }},
    {"mixed frames from a fixed seed (1)", [](streamScene& s) { mixedFrames(s, 1); }},
    {"mixed frames from a fixed seed (2)", [](streamScene& s) { mixedFrames(s, 2); }},
    {"mixed frames from a fixed seed (3)", [](streamScene& s) { mixedFrames(s, 3); }},
};

struct BrowserStreamStopE2E : worldE2E {};

TEST_F(BrowserStreamStopE2E, SigintEndsTheServerWhateverItsChatStreamsAreDoing) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, stopPlayer, "Stop Walker", "secret",
                   {{"browser_token_hash", sha256Hex(stopCookie)}, {"playfield", 950}});
  }
  for (const stopCase& c : stopCases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_FALSE(HasFatalFailure());
    streamScene scene;
    scene.port = ports.http;
    scene.joinWorld();
    c.sequence(scene);
    // The stop comes while every socket the row left is still open.
    login->close();
    login.reset();
    server->sendSignal(SIGINT);
    // A hang shows as no exit at all; the bound is only there to end the test.
    const auto ended = server->wait(std::chrono::seconds(30));
    if (ended && ended->status) {
      EXPECT_EQ(*ended->status, 0) << c.name << "\n" << server->output();
    } else {
      ADD_FAILURE() << "no exit after SIGINT: " << c.name << "\n" << server->output();
      // The next row needs the ports.
      server->sendSignal(SIGKILL);
      (void)server->wait(std::chrono::seconds(30));
    }
    server.reset();
  }
}

}  // namespace
}  // namespace qv::testing
