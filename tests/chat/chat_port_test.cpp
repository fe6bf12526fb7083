// The chat port's listener side: a connection that does not log in within
// the login port's idle limit is closed.
#include "chat/chat_port.hpp"
#include "chat/chat_runtime.hpp"
#include "database/database_writer.hpp"
#include "login/login.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "support/net_client.hpp"
#include "world/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ChatPort, AConnectionWithoutALoginIsClosedAtTheLoginPortsIdleLimit) {
  manualClock clk;
  server srv;
  srv.clock = &clk;
  auto runtime = newChatRuntime(nullptr, databaseWriter(), {});
  ASSERT_TRUE(runtime) << runtime.error().message();
  srv.chatService = *runtime;
  netRuntime net(2);
  // One registry for the listener and its connections, as the server has:
  // the stop below then waits for every connection's leave and writer, not
  // only for the listener.
  auto tasks = newServiceTasks();
  srv.tasks = tasks;
  const int port = testing::freePort();
  const connHandler handler = chatHandler(srv);
  const std::function<void()> none;
  auto served = boost::asio::co_spawn(
      boost::asio::make_strand(net.context()), [&] { return serveTCP(tasks, port, handler, none); },
      boost::asio::use_future);

  auto early = testing::connectWhenListening(port);
  ASSERT_TRUE(early) << early.error().message();
  auto seed = early->readSome();
  ASSERT_TRUE(seed && !seed->empty());  // greeted: its deadline runs
  clk.advance(loginIdleLimit / 2);
  auto late = testing::tcpClient::connect(port);
  ASSERT_TRUE(late);
  seed = late->readSome();
  ASSERT_TRUE(seed && !seed->empty());
  clk.advance(loginIdleLimit / 2 + 1s);
  // The first has had its minute and is closed; the second has not.
  auto rest = early->readToEnd();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "");
  auto stillOpen = late->readSome(200ms);
  EXPECT_FALSE(stillOpen);  // nothing came, the connection stands
  clk.advance(loginIdleLimit / 2);
  rest = late->readToEnd();
  ASSERT_TRUE(rest) << rest.error().message();

  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(served.get());
  srv.chatService->stop();
}

}  // namespace
}  // namespace qv
