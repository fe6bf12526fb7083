// Request bodies are read by the route that wants them, up to its own limit,
// within the server's bound on body memory; a body nobody reads is skipped
// (or ends the connection) and never buffered.
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "support/net_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::tcpClient;

// "/small" reads at most 16 bytes, "/large" at most 1 MiB; both answer
// what they read. "/ignore" never reads its body.
awaitable<void> serveBodies(httpRequest& req, httpResponse& res) {
  const std::size_t limit = req.target == "/small" ? 16 : req.target == "/large" ? (1 << 20) : 0;
  if (limit == 0) {
    res.body = "ignored";
    co_return;
  }
  if (!co_await readBodyOrRefuse(req, res, limit)) co_return;
  res.body = "read " + std::to_string(req.body.size()) + ": " + req.body.substr(0, 16);
}

// The status lines and bodies of everything the server answered on one
// connection before it ended it (or the client gave up waiting).
std::string converse(int port, const std::string& raw) {
  auto c = tcpClient::connect(port);
  if (!c) return "connect: " + c.error().message();
  if (error e = c->write(raw)) return "write: " + e.message();
  auto all = c->readToEnd(5s);
  if (!all) return "open";
  std::string out;
  // Keep the status lines and the bodies, drop the other headers.
  std::size_t at = 0;
  while ((at = all->find("HTTP/1.1 ", at)) != std::string::npos) {
    const std::size_t lineEnd = all->find("\r\n", at);
    out += all->substr(at, lineEnd - at) + "|";
    const std::size_t bodyAt = all->find("\r\n\r\n", at) + 4;
    const std::size_t lengthAt = all->find("Content-Length: ", at);
    if (lengthAt != std::string::npos && lengthAt < bodyAt) {
      const std::size_t n = std::stoul(all->substr(lengthAt + 16));
      out += all->substr(bodyAt, n) + "|";
      at = bodyAt + n;
    } else {
      at = bodyAt;
    }
  }
  return out;
}

std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

const std::string closing = "GET /ignore HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(HTTPBody, ReadByItsRouteUpToItsLimitWithinTheServersBound) {
  netRuntime net(2);
  const int port = testing::freePort();
  const httpHandler handler = serveBodies;
  auto server = std::make_shared<httpServer>(port, handler);
  server->setBodyMemory(64 << 10);
  auto served = asio::co_spawn(asio::make_strand(net.context()), server->listenAndServe(), asio::use_future);
  ASSERT_TRUE(testing::waitAccepting(port));

  const std::string chunked =
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n";
  const std::string chunkedSmall =
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  struct testCase {
    const char* what;
    std::string raw;
    std::string answered;
  };
  const testCase cases[] = {
      {"a body within its route's limit", post("/small", "hello") + closing,
       "HTTP/1.1 200 OK|read 5: hello|HTTP/1.1 200 OK|ignored|"},
      {"a chunked body within it", chunkedSmall + closing, "HTTP/1.1 200 OK|read 5: abcde|HTTP/1.1 200 OK|ignored|"},
      // Refused by its declared length before a byte is read, so the
      // connection skips it and goes on.
      {"a declared length over the limit", post("/small", std::string(17, 'x')) + closing,
       "HTTP/1.1 413 Payload Too Large|http: request body too large\n|HTTP/1.1 200 OK|ignored|"},
      {"a chunked body over the limit ends the connection", chunked + closing,
       "HTTP/1.1 413 Payload Too Large|http: request body too large\n|"},
      {"a body nobody reads is skipped", post("/ignore", std::string(1000, 'x')) + closing,
       "HTTP/1.1 200 OK|ignored|HTTP/1.1 200 OK|ignored|"},
      {"a large route within the memory bound", post("/large", std::string(40 << 10, 'y')) + closing,
       "HTTP/1.1 200 OK|read 40960: yyyyyyyyyyyyyyyy|HTTP/1.1 200 OK|ignored|"},
      {"a body over what is left of the bound", post("/large", std::string(100 << 10, 'z')) + closing,
       "HTTP/1.1 503 Service Unavailable|" + requestBodiesBusy().message() + "\n|HTTP/1.1 200 OK|ignored|"},
      {"100-continue is sent when the route reads", post("/small", "hi", "Expect: 100-continue\r\n") + closing,
       "HTTP/1.1 100 Continue|HTTP/1.1 200 OK|read 2: hi|HTTP/1.1 200 OK|ignored|"},
  };
  for (const auto& c : cases) EXPECT_EQ(converse(port, c.raw), c.answered) << c.what;

  // A huge declared body nobody reads is neither buffered nor waited for:
  // the answer comes at once and the connection ends.
  {
    auto conn = tcpClient::connect(port);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->write("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\nabc"));
    auto all = conn->readToEnd(5s);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->rfind("HTTP/1.1 200 OK", 0), 0u) << *all;
    EXPECT_NE(all->find("Connection: close"), std::string::npos) << *all;
  }

  server->close();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), httpServer::closedServer());
}

}  // namespace
}  // namespace qv
