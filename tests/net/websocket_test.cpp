// The WebSocket layer and the in-memory pipe, with the tests' WebSocket
// client against an echo served by the HTTP/1.1 server.
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "net/memory_pipe.hpp"
#include "net/websocket.hpp"
#include "support/websocket_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::wsClient;
using testing::wsMessage;
using testing::wsOptions;

// What the echo does with each socket, chosen by the path.
awaitable<void> serveEcho(httpRequest& req, httpResponse&) {
  if (!req.acceptWebSocket) co_return;
  webSocketOffer offer;
  // The server's order decides, not the client's: a client that lists "unknown, other,
  // qv-stream-v1" gets qv-stream-v1, because that name stands first here.
  offer.subprotocols = {"qv-stream-v1", "other"};
  auto accepted = co_await req.acceptWebSocket(offer);
  if (!accepted) co_return;
  std::shared_ptr<webSocket> ws = *accepted;
  const std::string path = req.target;
  if (path == "/stream") {
    // The byte-stream view: echoes bytes as they come.
    auto conn = ws->byteStream();
    // A message longer than this buffer comes back in pieces of at most 1000 bytes, so a client of
    // this path must add up payloads instead of expecting one reply per message.
    std::vector<std::uint8_t> buf(1000);
    for (;;) {
      auto n = co_await conn->read(buf);
      if (!n) break;
      if (co_await conn->write(std::span(buf.data(), *n))) break;
    }
    conn->close();
  } else {
    // With the limit at 100, the 101-byte message sent to /small is too long by a single byte; the
    // read fails and the loop ends.
    ws->setReadLimit(path == "/small" ? 100 : 0);
    for (;;) {
      const std::optional<std::chrono::milliseconds> none;
      auto m = co_await ws->readMessage(none);
      if (!m) break;
      // The text must hold a four-digit code and one separator: in "close 4001 Character" the code
      // fills indexes 6 to 9 and the reason starts at 11. A text shorter than 11 characters makes
      // substr throw, and a code that does not start with a number makes stoi throw.
      if (!m->binary && m->data.starts_with("close ")) {
        ws->closeWith(static_cast<std::uint16_t>(std::stoi(m->data.substr(6, 4))), m->data.substr(11));
        break;
      }
      if (!m->binary && m->data == "drop") {
        // Ends the connection without a close frame, so the client sees the stream end rather than
        // a code and a reason.
        ws->closeNow();
        break;
      }
      // The prefix shows in the reply itself which subprotocol was agreed on; when there is none,
      // the reply starts with the bare colon.
      const std::string echo = ws->subprotocol() + ":" + m->data;
      if (co_await ws->writeMessage(m->binary,
                                    std::span(reinterpret_cast<const std::uint8_t*>(echo.data()), echo.size()))) {
        break;
      }
    }
  }
  // A close handshake under way finishes; anything else ends at once.
  if (!ws->closing()) ws->closeNow();
  // The handler stays suspended until the socket has ended, so a close frame queued above still
  // gets its handshake before the request is over.
  co_await ws->closed();
}

// Runs the echo on a free local port for the length of one test. Members are destroyed in reverse
// order, so the runtime, declared first, outlives the server, the tasks and the future that depend
// on its threads.
struct echoServer {
  netRuntime net{2};
  std::shared_ptr<serviceTasks> tasks = newServiceTasks();
  int port = testing::freePort();
  std::shared_ptr<httpServer> server;
  std::future<error> served;
  echoServer() {
    const httpHandler h = [](httpRequest& req, httpResponse& res) { return serveEcho(req, res); };
    server = std::make_shared<httpServer>(port, h);
    // The lambda holds its own shared_ptr to the server, so the server lives as long as this
    // function does, whatever happens to the member.
    const std::function<awaitable<error>()> run = [s = server] { return s->listenAndServe(); };
    served = asio::co_spawn(asio::make_strand(net.context()), serveHTTP(tasks, server, run), asio::use_future);
    // Without this wait a test could connect before the coroutine spawned above has begun to
    // listen, and be refused.
    testing::waitAccepting(port);
  }
  ~echoServer() {
    // Stopping has to be signalled before the waits, since serving goes on until then. Each wait
    // is limited to 10 seconds, so a server that hangs delays the test run instead of blocking it
    // here for good.
    tasks->stopping().close();
    tasks->done().waitUntil(std::chrono::steady_clock::now() + 10s);
    served.wait_for(10s);
  }
  // A refused upgrade still counts as a connection: the origin test expects a client back from
  // here and reads the status 403 from it.
  wsClient open(wsOptions o = {}) {
    auto c = wsClient::connect(port, o);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return std::move(*c);
  }
};

TEST(WebSocket, EchoesMessagesAndChoosesTheFirstOfferedSubprotocolItSpeaks) {
  echoServer echo;
  wsOptions o;
  o.subprotocol = "unknown, other, qv-stream-v1";
  auto c = echo.open(o);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.subprotocol, "qv-stream-v1");
  // The send calls return an error that is true on failure, which is why success is asserted with
  // ASSERT_FALSE throughout.
  ASSERT_FALSE(c.sendText("hello"));
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->what, wsMessage::text);
  EXPECT_EQ(m->data, "qv-stream-v1:hello");
  // The explicit length is needed because the payload starts with a zero byte; built from the bare
  // literal, the string would be empty.
  ASSERT_FALSE(c.sendBinary(std::string("\0\1", 2)));
  m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->what, wsMessage::binary);
  // A message in fragments arrives whole.
  ASSERT_FALSE(c.sendFrame(1, "ab", false));
  // Opcode 0 continues the text message begun with opcode 1, and the final flag set here completes
  // it. The server must join both parts before it echoes them.
  ASSERT_FALSE(c.sendFrame(0, "cd", true));
  m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "qv-stream-v1:abcd");

  auto plain = echo.open();
  ASSERT_TRUE(plain.open());
  EXPECT_EQ(plain.subprotocol, "");
  EXPECT_TRUE(plain.headers.find("sec-websocket-extensions") == plain.headers.end());
}

TEST(WebSocket, TheOriginMustNameTheRequestsHost) {
  echoServer echo;
  // One handshake: the Origin to send, the status expected, and further headers if the row gives
  // some.
  struct row {
    std::string origin;
    int status;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const std::string host = "127.0.0.1:" + std::to_string(echo.port);
  const row rows[] = {
      {"", 101},
      {"http://" + host, 101},
      {"HTTP://127.0.0.1:" + std::to_string(echo.port), 101},
      {"http://evil.example", 403},
      {"null", 403},
      // The scheme counts too: this connection is plain HTTP.
      {"https://" + host, 403},
      {"ws://" + host, 403},
      {"//" + host, 403},
      // Behind a TLS proxy on this host (the peer is the loopback address),
      // the proxy's last X-Forwarded-Proto names the page's scheme.
      {"https://" + host, 101, {{"X-Forwarded-Proto", "https"}}},
      {"https://" + host, 101, {{"X-Forwarded-Proto", "http, https"}}},
      {"http://" + host, 403, {{"X-Forwarded-Proto", "https"}}},
      {"https://" + host, 403, {{"X-Forwarded-Proto", "https, http"}}},
      // Without an Origin, a request the browser calls cross-site is refused.
      {"", 403, {{"Sec-Fetch-Site", "cross-site"}}},
      {"", 101, {{"Sec-Fetch-Site", "same-origin"}}},
      {"http://" + host, 101, {{"Sec-Fetch-Site", "same-origin"}}},
  };
  for (const auto& r : rows) {
    wsOptions o;
    // An empty origin in a row means that the header is left out altogether, not that it is sent
    // without a value.
    if (!r.origin.empty()) o.headers.emplace_back("Origin", r.origin);
    for (const auto& h : r.headers) o.headers.push_back(h);
    auto c = echo.open(o);
    EXPECT_EQ(c.status, r.status) << r.origin << (r.headers.empty() ? "" : " " + r.headers.front().second);
  }
  // Case does not matter in the host either.
  wsOptions upper;
  upper.host = "LOCALHOST";
  upper.headers.emplace_back("Origin", "http://localhost:" + std::to_string(echo.port));
  EXPECT_EQ(echo.open(upper).status, 101);
}

TEST(WebSocket, ClosesCarryTheirCodeAndReasonAndBigMessagesGet1009) {
  echoServer echo;
  auto c = echo.open();
  ASSERT_FALSE(c.sendText("close 4001 Character connected elsewhere"));
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->what, wsMessage::close);
  EXPECT_EQ(m->code, 4001);
  EXPECT_EQ(m->reason, "Character connected elsewhere");

  wsOptions small;
  small.path = "/small";
  auto big = echo.open(small);
  // One byte over the limit of /small. The server answers with 1009, the protocol's code for a
  // message too big to process.
  ASSERT_FALSE(big.sendBinary(std::string(101, 'x')));
  m = big.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->what, wsMessage::close);
  EXPECT_EQ(m->code, 1009);

  auto dropped = echo.open();
  ASSERT_FALSE(dropped.sendText("drop"));
  // The read yields no message at all, not even a close, and the flag records that the connection
  // itself is over.
  m = dropped.read();
  EXPECT_FALSE(m);
  EXPECT_TRUE(dropped.ended);
}

TEST(WebSocket, TheByteStreamViewCarriesBinaryPayloadsAndEndsOnText) {
  echoServer echo;
  wsOptions o;
  o.path = "/stream";
  auto c = echo.open(o);
  ASSERT_FALSE(c.sendBinary("abc"));
  ASSERT_FALSE(c.sendBinary(std::string(5000, 'z')));
  std::string got;
  // The 3 and 5000 bytes sent arrive in a number of messages that depends on how the server's
  // reads fell, so only the total of 5003 can be relied on.
  while (got.size() < 5003) {
    auto m = c.read();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->what, wsMessage::binary);
    got += m->data;
  }
  // The first four bytes span the border between the two messages sent, which shows that the
  // stream keeps their order and puts nothing between them.
  EXPECT_EQ(got.substr(0, 4), "abcz");
  // Text has no place in a byte stream: the server's read fails and the client gets 1003, the code
  // for a kind of data that cannot be accepted.
  ASSERT_FALSE(c.sendText("words"));
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->what, wsMessage::close);
  EXPECT_EQ(m->code, 1003);

  // The peer's 1000 reads as the end of the stream: the view closes with 1000.
  auto d = echo.open(o);
  ASSERT_FALSE(d.sendClose(1000));
  m = d.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->what, wsMessage::close);
}

TEST(WebSocket, APeersCloseIsEchoedOnlyWithACodeAPeerMaySendElseItFailsWith1002) {
  echoServer echo;
  struct row {
    std::uint16_t code;
    std::uint16_t answer;
    const char* path = "/";
  };
  // The rows sit on the borders: 2999 and 3000, 4999 and 5000 mark both ends of the range left to
  // libraries and applications. The codes 1005, 1006 and 1015 are reserved for local reporting and
  // must not appear in a close frame.
  const row rows[] = {
      {1000, 1000},
      {1001, 1001},
      {1003, 1003},
      {1011, 1011},
      {3000, 3000},
      {4999, 4999},
      {4001, 4001, "/stream"},
      {0, 1002},
      {999, 1002},
      {1004, 1002},
      {1005, 1002},
      {1006, 1002},
      {1015, 1002},
      {1016, 1002},
      {2999, 1002},
      {5000, 1002},
      {14531, 1002},
      {34096, 1002},
      {65535, 1002},
      {14531, 1002, "/stream"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " on " + r.path);
    wsOptions o;
    o.path = r.path;
    auto c = echo.open(o);
    ASSERT_TRUE(c.open());
    ASSERT_FALSE(c.sendClose(r.code, "bye"));
    auto m = c.read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->what, wsMessage::close);
    EXPECT_EQ(m->code, r.answer);
  }
}

TEST(MemoryPipe, AWriteReturnsOnceTheReaderTookItAndAClosedEndEndsBoth) {
  netRuntime net(2);
  // The first address is the one the first end reports as its remote side, as the next check
  // shows.
  auto [a, b] = memoryPipe(netAddress{"1.2.3.4", 5}, netAddress{});
  EXPECT_EQ(a->remoteAddress().string(), "1.2.3.4:5");
  // Atomic because a runtime thread sets it while the test's own thread reads it.
  std::atomic<bool> written{false};
  auto writer = asio::co_spawn(
      asio::make_strand(net.context()),
      [a = a, &written]() -> awaitable<error> {
        const std::string text = "hello world";
        error err = co_await a->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        written = true;
        co_return err;
      },
      asio::use_future);
  // Gives the writer time to start and suspend. If it were slower than this, the flag would still
  // be false, so the wait cannot cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(written.load());  // nobody read yet
  auto reader = asio::co_spawn(
      asio::make_strand(net.context()),
      [b = b]() -> awaitable<std::string> {
        std::string got;
        // Smaller than the text on purpose: 11 bytes through a buffer of 4 take at least three
        // reads, while the single write stays pending.
        std::vector<std::uint8_t> buf(4);
        while (got.size() < 11) {
          auto n = co_await b->read(buf);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        b->close();
        // Reading from an end that was closed on this side reports a closed connection; the other
        // end, checked further down, sees an end of stream instead.
        auto after = co_await b->read(buf);
        got += after ? "?" : (is(after.error(), closedConnection()) ? "|closed" : "|other");
        co_return got;
      },
      asio::use_future);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "hello world|closed");
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  // No error, although the reader closed its end right afterwards: all 11 bytes had been taken by
  // then.
  EXPECT_FALSE(writer.get());
  auto ended = asio::co_spawn(
      asio::make_strand(net.context()),
      [a = a]() -> awaitable<bool> {
        std::vector<std::uint8_t> buf(4);
        auto n = co_await a->read(buf);
        const std::string more = "x";
        error w = co_await a->write(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
        // The two directions differ for the end whose peer has closed: its read reports the end of
        // the stream, its write a closed connection.
        co_return !n && is(n.error(), endOfStream()) && is(w, closedConnection());
      },
      asio::use_future);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// A reader already waiting takes the bytes straight into its buffer: a
// write longer than that buffer still returns only once every byte was
// read, in order, and bytes handed over before a close are still read.
TEST(MemoryPipe, AWaitingReaderTakesWritesWholeAndInOrderEvenAcrossAClose) {
  netRuntime net(2);
  auto [a, b] = memoryPipe(netAddress{}, netAddress{});
  std::promise<void> firstRead;
  auto reader = asio::co_spawn(
      asio::make_strand(net.context()),
      [b = b, &firstRead]() -> awaitable<std::string> {
        std::string got;
        std::vector<std::uint8_t> buf(3);
        for (bool first = true;; first = false) {
          // Signalled only in the first round, because setting a promise a second time throws.
          if (first) firstRead.set_value();
          auto n = co_await b->read(buf);
          if (!n) {
            got += is(n.error(), endOfStream()) ? "|end" : "|other";
            co_return got;
          }
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      },
      asio::use_future);
  firstRead.get_future().wait();
  std::this_thread::sleep_for(20ms);  // lets the reader wait first; the result holds either way
  auto writer = asio::co_spawn(
      asio::make_strand(net.context()),
      [a = a]() -> awaitable<std::string> {
        std::string out;
        // With a 3-byte buffer on the other side, "ab" fits into one read, while "cdefgh" needs
        // two or more before its write may return.
        for (const std::string text : {"ab", "cdefgh", "ij"}) {
          error err = co_await a->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          out += err ? "!" : "+";
        }
        // Called only after the three writes have returned, so the reader must still deliver all
        // ten letters before it sees the end.
        a->close();
        co_return out;
      },
      asio::use_future);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "+++");
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "abcdefghij|end");
}

}  // namespace
}  // namespace qv
