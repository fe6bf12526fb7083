// The one time-out of the HTTP servers: a request header that does not
// arrive in time closes the connection.
#include "net/await.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "support/http_client.hpp"
#include "support/net_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

awaitable<void> answerOK(httpRequest&, httpResponse& res) {
  res.body = "ok";
  co_return;
}

TEST(HTTPHeaderTimeout, AClientThatSendsNoHeaderInTimeIsClosed) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  const httpHandler ok = [](httpRequest& req, httpResponse& res) { return answerOK(req, res); };
  auto server = std::make_shared<httpServer>(port, ok);
  server->setHeaderTimeout(200ms);
  const std::function<awaitable<error>()> run = [server] { return server->listenAndServe(); };
  auto served = boost::asio::co_spawn(
      boost::asio::make_strand(net.context()), [&] { return serveHTTP(tasks, server, run); }, boost::asio::use_future);
  ASSERT_TRUE(testing::waitAccepting(port));

  // Silent, and half a header: both are closed without an answer.
  for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    auto c = testing::tcpClient::connect(port);
    ASSERT_TRUE(c.has_value());
    if (!sent.empty()) {
      ASSERT_FALSE(c->write(sent));
    }
    auto rest = c->readToEnd();
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(*rest, "") << sent;
  }
  // A kept-alive connection is answered, then closed once idle too long.
  auto c = testing::tcpClient::connect(port);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto rest = c->readToEnd();
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  auto reply = testing::parseHTTPReply(*rest);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");

  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace qv
