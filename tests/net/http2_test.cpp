// HTTP/2 on the TLS server, in process: the ALPN choice, the limits, the
// stream limit, connections that misbehave, the header time-out and the stop.
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/http2.hpp"
#include "net/https.hpp"
#include "net/io_runtime.hpp"
#include "support/http2_client.hpp"
#include "support/http_client.hpp"
#include "support/net_client.hpp"
#include "support/server_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace qv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::h2Reply;
using testing::h2Request;
using testing::tlsClient;

steadyTime http2Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// The routes of these tests: /echo tells what the handler saw, /slow stays
// until its context is cancelled or the test releases it.
struct routes {
  signal slowEntered, slowCancelled, release;
  static awaitable<void> serve(routes* self, httpRequest& req, httpResponse& res) {
    if (req.target == "/slow") {
      self->slowEntered.close();
      signal ctx = req.cancelled;
      signal release = self->release;
      signal either;
      const auto onCancel = ctx.onClose([either] { either.close(); });
      const auto onRelease = release.onClose([either] { either.close(); });
      co_await asyncWait(either);
      ctx.cancelOnClose(onCancel);
      release.cancelOnClose(onRelease);
      if (ctx.closed()) self->slowCancelled.close();
      res.body = "late";
      co_return;
    }
    if (req.target == "/big" || req.target == "/big-views") {
      // One document shared by every answer, as a cached one is.
      static const auto big = [] {
        std::string text(1 << 20, ' ');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        return shareDocument(std::move(text));
      }();
      if (req.target == "/big") {
        res.sharedBody = big;
      } else {
        // The same bytes as three views the document keeps.
        const std::string_view all = big->bytes();
        res.bodyViews = {all.substr(0, 1000), all.substr(1000, 300000), all.substr(301000)};
        res.viewOwner = big;
      }
      co_return;
    }
    if (req.target.starts_with("/echo")) {
      if (!co_await readBodyOrRefuse(req, res, maxRequestBody)) co_return;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.setHeader("X-Seen-Version", std::to_string(req.version));
      res.body = fmt::format("{} {} {} host={} cookie={} tls={}", req.method, req.target, req.body.size(),
                             req.header("Host"), req.header("Cookie"), req.tls);
      co_return;
    }
    writeNotFound(res);
  }
};

class HTTP2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path old = fs::current_path();
    fs::current_path(dir_.path());
    const error prepared = prepareHTTPS();
    fs::current_path(old);
    ASSERT_FALSE(prepared) << prepared.message();
    cert_ = (dir_.path() / "data/https/cert.pem").string();
    key_ = (dir_.path() / "data/https/key.pem").string();
  }

  void TearDown() override {
    tasks->stopping().close();
    EXPECT_TRUE(tasks->done().waitUntil(http2Soon()));
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(served_.get());
    }
  }

  // Runs the TLS server through serveHTTP (every request registers).
  std::shared_ptr<httpServer> start() { return start(std::make_shared<httpServer>(port, handler())); }
  std::shared_ptr<httpServer> start(std::shared_ptr<httpServer> server) {
    std::function<awaitable<error>()> run = [server, cert = cert_, key = key_] {
      return server->listenAndServeTLS(cert, key);
    };
    served_ = asio::co_spawn(
        asio::make_strand(net.context()), [this, server, run] { return serveHTTP(tasks, server, run); },
        asio::use_future);
    EXPECT_TRUE(testing::waitAccepting(port));
    return server;
  }

  httpHandler handler() {
    return [this](httpRequest& req, httpResponse& res) { return routes::serve(&routes_, req, res); };
  }

  testing::tempDir dir_;
  std::string cert_, key_;
  netRuntime net{2};
  std::shared_ptr<serviceTasks> tasks = newServiceTasks();
  const int port = testing::freePort();
  routes routes_;
  std::future<error> served_;
};

h2Request get(std::string path) { return h2Request{"GET", std::move(path), {}, {}}; }

// Reads until the server ends the connection, keeping what came; an error
// when it does not end.
result<std::string> readToEnd(tlsClient& c) {
  std::string all;
  for (int i = 0; i < 100000; ++i) {
    auto in = c.readSome();
    if (!in) return fail(in.error());
    if (in->empty()) return all;
    all += *in;
  }
  return fail(error("the connection did not end"));
}

TEST_F(HTTP2Test, ALPNChoosesH2FirstAndTheHandlersSeeTheSameRequest) {
  start();
  struct offer {
    std::string alpn;
    std::string chosen;
  };
  for (const auto& o :
       std::vector<offer>{{std::string(testing::alpnH2AndHTTP11), "h2"}, {"\x08http/1.1", "http/1.1"}, {"", ""}}) {
    auto c = tlsClient::connect(port, o.alpn);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->protocol(), o.chosen);
  }
  // HTTP/1.1 with no ALPN at all, as before.
  auto old = testing::httpRequest(port, "GET", "/echo?a=1", true);
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->body, fmt::format("GET /echo?a=1 0 host=127.0.0.1:{} cookie= tls=true", port));

  // Over HTTP/2 the authority is the Host, split cookies arrive whole, and
  // the answer carries the handler's fields and the body's length.
  h2Request echo{"POST", "/echo?a=1", {{"cookie", "a=1"}, {"cookie", "b=2"}}, "hello"};
  auto replies = testing::h2Exchange(port, {echo, h2Request{"HEAD", "/echo", {}, {}}});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  const h2Reply& r = (*replies)[0];
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /echo?a=1 5 host=127.0.0.1 cookie=a=1; b=2 tls=true");
  EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.at("x-seen-version"), "20");
  EXPECT_TRUE(r.headers.contains("date"));
  const h2Reply& head = (*replies)[1];
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  const std::string headBody = "HEAD /echo 0 host=127.0.0.1 cookie= tls=true";
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(headBody.size()));
}

TEST_F(HTTP2Test, LargeSharedAnswersFlowThroughTheClientsWindowsOverBothProtocols) {
  start();
  // The client's windows (64 KiB) are far smaller than the answers: the
  // writer must go on each time the client opens them again. Answers made of
  // views go out as one body.
  std::vector<h2Request> requests(4, get("/big"));
  requests.resize(8, get("/big-views"));
  auto replies = testing::h2Exchange(port, requests);
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  std::string expected(1 << 20, ' ');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  for (const auto& r : *replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == expected) << r.body.size();
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(expected.size()));
  }
  // The same shared answer over HTTP/1.1, and its length alone for HEAD.
  auto one = testing::httpRequest(port, "GET", "/big", true);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_TRUE(one->body == expected) << one->body.size();
  EXPECT_EQ(one->headers.at("content-length"), std::to_string(expected.size()));
  auto head = testing::httpRequest(port, "HEAD", "/big", true);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->headers.at("content-length"), std::to_string(expected.size()));
  auto views = testing::httpRequest(port, "GET", "/big-views", true);
  ASSERT_TRUE(views.has_value()) << views.error().message();
  EXPECT_TRUE(views->body == expected) << views->body.size();
  EXPECT_EQ(views->headers.at("content-length"), std::to_string(expected.size()));
  auto viewsHead = testing::httpRequest(port, "HEAD", "/big-views", true);
  ASSERT_TRUE(viewsHead.has_value()) << viewsHead.error().message();
  EXPECT_EQ(viewsHead->body, "");
  EXPECT_EQ(viewsHead->headers.at("content-length"), std::to_string(expected.size()));
}

TEST_F(HTTP2Test, TheHeaderAndBodyLimitsAnswerAsOverHTTP11) {
  start();
  const std::string longValue(65534, 'a');
  h2Request longField = get("/echo");
  longField.headers = {{"x-long", longValue}};
  h2Request bigHeader = get("/echo");
  for (int i = 0; i < 20; ++i) bigHeader.headers.emplace_back(fmt::format("x-part-{}", i), std::string(60000, 'b'));
  h2Request declared{"POST", "/echo", {{"content-length", std::to_string(11 << 20)}}, std::string(11 << 20, 'e')};
  h2Request overLong{"POST", "/echo", {}, std::string(maxRequestBody + 1, 'c')};
  h2Request atLimit{"POST", "/echo", {}, std::string(maxRequestBody, 'd')};
  struct limitCase {
    std::string name;
    h2Request request;
    int status;
    std::string body;
  };
  const std::vector<limitCase> cases = {
      {"a field over 65533 bytes", longField, 431, "431 Request Header Fields Too Large\n"},
      {"a header over 1 MiB", bigHeader, 431, "431 Request Header Fields Too Large\n"},
      {"a declared length over the limit", declared, 413, "http: request body too large\n"},
      {"a body that grows over the limit", overLong, 413, "http: request body too large\n"},
      {"a body of exactly the limit", atLimit, 200,
       fmt::format("POST /echo {} host=127.0.0.1 cookie= tls=true", maxRequestBody)},
  };
  // One connection for all: a refusal ends its stream only.
  auto client = testing::h2Client::connect(port);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  for (const auto& c : cases) {
    auto replies = (*client)->exchange({c.request});
    ASSERT_TRUE(replies.has_value()) << c.name << ": " << replies.error().message();
    EXPECT_EQ((*replies)[0].status, c.status) << c.name;
    EXPECT_EQ((*replies)[0].body, c.body) << c.name;
  }
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A POST header block (static-table fields) for `path`.
std::string postBlock(std::string_view path) {
  std::string block;
  block.push_back(static_cast<char>(0x83));  // :method POST
  block.push_back(static_cast<char>(0x87));  // :scheme https
  block.push_back(static_cast<char>(0x04));  // :path, a literal value
  block.push_back(static_cast<char>(path.size()));
  block.append(path);
  block.append("\x01\x01x", 3);  // :authority x
  return block;
}

TEST_F(HTTP2Test, ThirtyNeverEndingBodiesStayWithinTheBodyBound) {
  constexpr std::size_t bound = 8 << 20;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow memory grows with every byte the process
  // touches; 30 unbounded bodies would still take far more (120 MiB of
  // bodies, times the shadow).
  constexpr std::size_t residentFactor = 24;
#else
  constexpr std::size_t residentFactor = 6;
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine (256 MiB), so the
  // resident size counts every body byte received, bounded or not: only the
  // answer afterwards is checked there.
  constexpr bool residentMeasured = false;
#else
  constexpr bool residentMeasured = true;
#endif
  auto server = std::make_shared<httpServer>(port, handler());
  server->setBodyMemory(bound);
  start(server);
  // Each client sends 4 MiB of a body that never ends, whatever the windows
  // say: to a route that reads bodies and to one that does not.
  const std::string frame = testing::h2Frame(testing::h2Data, 0, 1, std::string(16384, 'x'));
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += frame;  // 1 MiB
  const std::size_t before = residentBytes();
  std::vector<tlsClient> clients;
  for (int i = 0; i < 30; ++i) {
    auto c = tlsClient::connect(port, testing::alpnH2);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    std::string opening(testing::h2Preface);
    opening += testing::h2Frame(testing::h2Settings, 0, 0);
    opening += testing::h2Frame(testing::h2Headers, testing::h2EndHeaders, 1, postBlock(i % 2 == 0 ? "/echo" : "/"));
    (void)c->write(opening);
    // The server may end a connection that sends past its windows.
    for (int mib = 0; mib < 4; ++mib) {
      if (c->write(burst)) break;
    }
    clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t after = residentBytes();
  if (residentMeasured) {
    EXPECT_LT(after, before + residentFactor * bound) << "grew by " << (after - before) / (1 << 20) << " MiB";
  }
  // The server still answers.
  auto replies = testing::h2Exchange(port, {get("/echo")});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  EXPECT_EQ((*replies)[0].status, 200);
}

// Long enough for a TLS handshake and the first frames under a thread
// sanitizer on a loaded machine (300 ms was not: the connection closed before
// its request arrived), short enough to keep the tests quick.
constexpr auto headerTimeOut = 2s;

TEST_F(HTTP2Test, ABodyThatStopsComingTimesOut) {
  auto server = std::make_shared<httpServer>(port, handler());
  server->setHeaderTimeout(headerTimeOut);
  start(server);
  auto c = tlsClient::connect(port, testing::alpnH2);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Four bytes of a body, within the window a client has before it takes
  // the server's settings; then nothing more.
  std::string out(testing::h2Preface);
  out += testing::h2Frame(testing::h2Settings, 0, 0);
  out += testing::h2Frame(testing::h2Headers, testing::h2EndHeaders, 1, postBlock("/echo"));
  out += testing::h2Frame(testing::h2Data, 0, 1, "some");
  ASSERT_FALSE(c->write(out));
  // The route's read ends without progress: it answers 400 and the stream is
  // reset; then, with nothing under way, the connection closes.
  std::string buffer;
  bool answered = false, reset = false;
  for (;;) {
    auto in = c->readSome();
    ASSERT_TRUE(in.has_value()) << in.error().message();
    if (in->empty()) break;
    buffer += *in;
    for (const auto& f : testing::takeFrames(buffer)) {
      if (f.stream != 1) continue;
      answered = answered || f.type == testing::h2Headers;
      reset = reset || f.type == testing::h2RstStream;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(reset);
}

TEST_F(HTTP2Test, StreamsOverTheLimitAreRefusedAndTheConnectionGoesOn) {
  start();
  auto c = tlsClient::connect(port, testing::alpnH2);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // 110 requests that stay open: their route waits.
  std::string out(testing::h2Preface);
  out += testing::h2Frame(testing::h2Settings, 0, 0);
  const std::uint32_t opened = http2MaxConcurrentStreams + 10;
  std::string slow;
  slow.push_back(static_cast<char>(0x82));  // :method GET
  slow.push_back(static_cast<char>(0x87));
  slow.append("\x04\x05/slow\x01\x01x", 10);
  for (std::uint32_t i = 0; i < opened; ++i) {
    out += testing::h2Frame(testing::h2Headers, testing::h2EndHeaders | testing::h2EndStream, 1 + 2 * i, slow);
  }
  ASSERT_FALSE(c->write(out));
  std::string buffer;
  std::set<std::uint32_t> refused;
  while (refused.size() < opened - http2MaxConcurrentStreams) {
    auto in = c->readSome();
    ASSERT_TRUE(in.has_value()) << in.error().message();
    ASSERT_FALSE(in->empty()) << "the connection ended";
    buffer += *in;
    for (const auto& f : testing::takeFrames(buffer)) {
      ASSERT_NE(f.type, testing::h2GoAway);
      if (f.type == testing::h2RstStream) refused.insert(f.stream);
    }
  }
  // The refused streams are the ones past the limit.
  EXPECT_EQ(*refused.begin(), 1 + 2 * http2MaxConcurrentStreams);
  // The waiting routes finish and are answered.
  routes_.release.close();
  bool answered = false;
  while (!answered) {
    auto in = c->readSome();
    ASSERT_TRUE(in.has_value()) << in.error().message();
    ASSERT_FALSE(in->empty()) << "the connection ended";
    buffer += *in;
    for (const auto& f : testing::takeFrames(buffer))
      answered = answered || (f.type == testing::h2Headers && f.stream == 1);
  }
}

TEST_F(HTTP2Test, AMisbehavingConnectionEndsAloneAndTheServerGoesOn) {
  start();
  struct misbehaviour {
    std::string name;
    std::function<void(tlsClient&)> act;
  };
  const std::vector<misbehaviour> cases = {
      {"an HTTP/1.1 request instead of the preface",
       [](tlsClient& c) {
         ASSERT_FALSE(c.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
         auto rest = readToEnd(c);
         EXPECT_TRUE(rest.has_value()) << rest.error().message();
       }},
      {"a flood of pings whose answers are never read",
       [](tlsClient& c) {
         std::string pings(testing::h2Preface);
         for (int i = 0; i < 4096; ++i) pings += testing::h2Frame(testing::h2Ping, 0, 0, "12345678");
         // Bounded: the server ends the connection long before 256 MiB.
         bool ended = false;
         for (int i = 0; i < 4096 && !ended; ++i) ended = static_cast<bool>(c.write(pings));
         EXPECT_TRUE(ended || readToEnd(c).has_value());
       }},
      {"streams opened and reset over and over",
       [](tlsClient& c) {
         std::string out(testing::h2Preface);
         out += testing::h2Frame(testing::h2Settings, 0, 0);
         const std::string cancel("\0\0\0\x08", 4);
         for (std::uint32_t i = 0; i < 3000; ++i) {
           out += testing::h2Frame(testing::h2Headers, testing::h2EndHeaders | testing::h2EndStream, 1 + 2 * i,
                                   testing::h2RootRequestBlock(false));
           out += testing::h2Frame(testing::h2RstStream, 0, 1 + 2 * i, cancel);
         }
         (void)c.write(out);  // the server may end the connection before it has read all
         // The server says GOAWAY and closes; the GOAWAY itself may be lost
         // to the reset that unread frames cause, but the end must come.
         auto rest = readToEnd(c);
         EXPECT_TRUE(rest.has_value()) << rest.error().message();
       }},
      {"an abrupt close in the middle of a frame, with a request under way",
       [this](tlsClient& c) {
         std::string out(testing::h2Preface);
         out += testing::h2Frame(testing::h2Settings, 0, 0);
         std::string block = testing::h2RootRequestBlock(false);
         block[2] = static_cast<char>(0x04);  // :path as a literal, "/slow"
         block.insert(3, "\x05/slow");
         out += testing::h2Frame(testing::h2Headers, testing::h2EndHeaders | testing::h2EndStream, 1, block);
         ASSERT_FALSE(c.write(out));
         ASSERT_TRUE(routes_.slowEntered.waitUntil(http2Soon()));
         ASSERT_FALSE(c.write(testing::h2Frame(testing::h2Ping, 0, 0, "12345678").substr(0, 12)));
         c.close();
         EXPECT_TRUE(routes_.slowCancelled.waitUntil(http2Soon()));
       }},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.name);
    auto c = tlsClient::connect(port, testing::alpnH2);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    m.act(*c);
    auto replies = testing::h2Exchange(port, {get("/echo")});
    ASSERT_TRUE(replies.has_value()) << replies.error().message();
    EXPECT_EQ((*replies)[0].status, 200);
  }
}

TEST_F(HTTP2Test, AConnectionWithNoRequestUnderWayIsClosedAfterTheHeaderTimeOut) {
  auto server = std::make_shared<httpServer>(port, handler());
  server->setHeaderTimeout(headerTimeOut);
  std::function<awaitable<error>()> run = [server, cert = cert_, key = key_] {
    return server->listenAndServeTLS(cert, key);
  };
  served_ = asio::co_spawn(
      asio::make_strand(net.context()), [this, server, run] { return serveHTTP(tasks, server, run); },
      asio::use_future);
  ASSERT_TRUE(testing::waitAccepting(port));

  // Silent after the handshake, and silent after the preface.
  for (const std::string& sent :
       {std::string(), std::string(testing::h2Preface) + testing::h2Frame(testing::h2Settings, 0, 0)}) {
    auto c = tlsClient::connect(port, testing::alpnH2);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    if (!sent.empty()) {
      ASSERT_FALSE(c->write(sent));
    }
    auto rest = readToEnd(*c);
    EXPECT_TRUE(rest.has_value()) << rest.error().message();
  }
  // A request that takes longer than the time-out is still answered.
  auto client = testing::h2Client::connect(port);
  ASSERT_TRUE(client.has_value());
  auto late = std::async(std::launch::async, [&] { return (*client)->exchange({get("/slow")}); });
  ASSERT_TRUE(routes_.slowEntered.waitUntil(http2Soon()));
  std::this_thread::sleep_for(headerTimeOut + 300ms);
  routes_.release.close();
  auto replies = late.get();
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  EXPECT_EQ((*replies)[0].body, "late");
}

TEST_F(HTTP2Test, AStopCancelsStreamsClosesTheConnectionAndRefusesWith503) {
  start();
  auto client = testing::h2Client::connect(port);
  ASSERT_TRUE(client.has_value());
  auto pending = std::async(std::launch::async, [&] { return (*client)->exchange({get("/slow")}); });
  ASSERT_TRUE(routes_.slowEntered.waitUntil(http2Soon()));
  tasks->stopping().close();
  ASSERT_TRUE(routes_.slowCancelled.waitUntil(http2Soon()));
  EXPECT_TRUE(tasks->done().waitUntil(http2Soon()));
  // The stream's cancellation and the connection's close race: the answer
  // may or may not have gone out first. The connection is closed either way.
  (void)pending.get();
  EXPECT_FALSE((*client)->exchange({get("/echo")}).has_value());

  // A server whose requests register with a registry that has stopped,
  // while the server itself still runs: every stream gets the 503.
  const int other = testing::freePort();
  auto server = std::make_shared<httpServer>(other, registerRequests(tasks, handler()));
  auto run = asio::co_spawn(
      asio::make_strand(net.context()),
      [server, cert = cert_, key = key_] { return server->listenAndServeTLS(cert, key); }, asio::use_future);
  ASSERT_TRUE(testing::waitAccepting(other));
  auto replies = testing::h2Exchange(other, {get("/echo"), get("/slow")});
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  for (const auto& r : *replies) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Server is shutting down.\n");
  }
  server->close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), httpServer::closedServer());
}

}  // namespace
}  // namespace qv
