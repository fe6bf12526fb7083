// The listeners with real sockets on the loopback interface.
#include "net/await.hpp"
#include "app/connection_seams.hpp"
#include "net/http.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "support/http_client.hpp"
#include "support/net_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::tcpClient;

steadyTime soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// Runs a coroutine on a strand of `net` and answers its future result.
template <typename F>
auto spawn(netRuntime& net, F f) {
  return asio::co_spawn(asio::make_strand(net.context()), std::move(f), asio::use_future);
}

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(10s) == std::future_status::ready;
}

// A handler that reports its start, registers its connection and reads
// until it ends, then reports how it ended.
struct holdingHandler {
  explicit holdingHandler(std::shared_ptr<serviceTasks> t) : tasks(std::move(t)) {}
  std::shared_ptr<serviceTasks> tasks;
  std::shared_ptr<mailbox<error>> results = std::make_shared<mailbox<error>>();
  signal started;
  connHandler handler() {
    return [tasks = tasks, results = results, started = started](std::shared_ptr<netConn> c) {
      return run(tasks, results, started, c);
    };
  }
  static awaitable<error> run(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<mailbox<error>> results,
                              signal started, std::shared_ptr<netConn> conn) {
    started.close();
    error err = co_await holdRegisteredConnection(tasks, conn);
    (void)results->send(err);
    co_return err;
  }
};

TEST(ServeTCP, AStopClosesTheListenerAndEveryRegisteredConnection) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  holdingHandler h{tasks};
  const connHandler handler = h.handler();
  auto served = spawn(net, [&] { return serveTCP(tasks, port, handler); });

  auto client = testing::connectWhenListening(port);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_FALSE(client->write("some bytes"));
  // Whether the handler registers before or after the stop, the stop ends it.
  ASSERT_TRUE(h.started.waitUntil(soon()));
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
  // The connection was closed by the stop, and its handler saw the
  // closed-connection error.
  auto rest = client->readToEnd();
  EXPECT_TRUE(rest.has_value());
  std::optional<error> handlerResult;
  ASSERT_EQ(h.results->receiveUntil(soon(), handlerResult), receiveStatus::received);
  EXPECT_TRUE(is(*handlerResult, closedConnection())) << handlerResult->message();
  // The port is free again.
  EXPECT_FALSE(tcpClient::connect(port, 2s).has_value());
}

TEST(ServeTCP, AConnectionEndedByThePeerEndsItsHandlerWithoutError) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  holdingHandler h{tasks};
  const connHandler handler = h.handler();
  auto served = spawn(net, [&] { return serveTCP(tasks, port, handler); });
  auto client = testing::connectWhenListening(port);
  ASSERT_TRUE(client.has_value());
  client->close();
  std::optional<error> handlerResult;
  ASSERT_EQ(h.results->receiveUntil(soon(), handlerResult), receiveStatus::received);
  EXPECT_FALSE(*handlerResult) << handlerResult->message();
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
}

// A world connection's small answers (a ping's) must not wait for the peer's
// acknowledgement of the previous write: accepted sockets have Nagle's
// algorithm off.
TEST(ServeTCP, AcceptedConnectionsHaveNoDelaySet) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  auto seen = std::make_shared<mailbox<bool>>();
  const connHandler handler = [seen](std::shared_ptr<netConn> c) -> awaitable<error> {
    const auto conn = std::dynamic_pointer_cast<tcpConn>(c);
    (void)seen->send(conn && conn->noDelay());
    co_return error{};
  };
  auto served = spawn(net, [&] { return serveTCP(tasks, port, handler); });
  auto client = testing::connectWhenListening(port);
  ASSERT_TRUE(client.has_value());
  std::optional<bool> noDelay;
  ASSERT_EQ(seen->receiveUntil(soon(), noDelay), receiveStatus::received);
  EXPECT_TRUE(*noDelay);
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
}

// A write larger than the socket takes at once: what fits goes out at once,
// the rest once the peer reads; the peer gets every byte in order. A write
// to a peer that is gone fails with the write's error.
TEST(ServeTCP, AWriteLargerThanTheSocketTakesArrivesWholeAndAGonePeerFailsIt) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  auto results = std::make_shared<mailbox<error>>();
  const connHandler handler = [&big, results](std::shared_ptr<netConn> c) -> awaitable<error> {
    const auto* data = reinterpret_cast<const std::uint8_t*>(big.data());
    (void)results->send(co_await c->write(std::span<const std::uint8_t>(data, big.size())));
    // The peer closes after reading: later writes find it gone.
    error err;
    for (int i = 0; i < 100 && !err; ++i) {
      err = co_await c->write(std::span<const std::uint8_t>(data, 64 * 1024));
      if (!err) {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    (void)results->send(err);
    co_return error{};
  };
  auto served = spawn(net, [&] { return serveTCP(tasks, port, handler); });
  auto client = testing::connectWhenListening(port);
  ASSERT_TRUE(client.has_value());
  std::this_thread::sleep_for(100ms);  // the socket fills before anything is read
  auto got = client->readExactly(big.size());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The read may run on into the later writes.
  ASSERT_GE(got->size(), big.size());
  EXPECT_TRUE(std::string_view(*got).substr(0, big.size()) == big);
  std::optional<error> first;
  ASSERT_EQ(results->receiveUntil(soon(), first), receiveStatus::received);
  EXPECT_FALSE(*first) << first->message();
  client->close();
  std::optional<error> later;
  ASSERT_EQ(results->receiveUntil(soon(), later), receiveStatus::received);
  ASSERT_TRUE(*later);
  EXPECT_FALSE(is(*later, closedConnection())) << later->message();
  EXPECT_NE(later->message().find("write tcp"), std::string::npos) << later->message();
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
}

// The listening hook is what the server's listening line waits for: a client
// that connects the moment it is called gets through.
TEST(ServeTCP, TheListeningHookComesWhenConnectionsAreTaken) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int tcpPort = testing::freePort();
  int httpPort = testing::freePort();
  while (httpPort == tcpPort) httpPort = testing::freePort();
  auto connected = std::make_shared<mailbox<bool>>();
  const auto probe = [connected](int port) {
    return [connected, port] { (void)connected->send(tcpClient::connect(port, 2s).has_value()); };
  };
  holdingHandler h{tasks};
  const connHandler handler = h.handler();
  auto tcpServed = spawn(net, [&] { return serveTCP(tasks, tcpPort, handler, probe(tcpPort)); });
  auto server =
      std::make_shared<httpServer>(httpPort, [](httpRequest&, httpResponse&) -> awaitable<void> { co_return; });
  server->onListening(probe(httpPort));
  const std::function<awaitable<error>()> run = [server] { return server->listenAndServe(); };
  auto httpServed = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  for (int i = 0; i < 2; ++i) {
    std::optional<bool> ok;
    ASSERT_EQ(connected->receiveUntil(soon(), ok), receiveStatus::received);
    EXPECT_TRUE(*ok);
  }
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(tcpServed));
  ASSERT_TRUE(ready(httpServed));
}

TEST(ServeTCP, ASecondListenerOnAUsedPortFailsBeforeRegistering) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  holdingHandler h{tasks};
  const connHandler handler = h.handler();
  auto first = spawn(net, [&] { return serveTCP(tasks, port, handler); });
  // Wait until the first one listens.
  ASSERT_TRUE(testing::waitAccepting(port));
  auto second = spawn(net, [&] { return serveTCP(tasks, port, handler); });
  ASSERT_TRUE(ready(second));
  const error err = second.get();
  EXPECT_NE(err.message().find(fmt::format("listen tcp :{}: bind: ", port)), std::string::npos) << err.message();
  // Only the first listener (and its probe connections) had registered.
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(first));
  EXPECT_FALSE(first.get());
}

TEST(ServeTCP, AConnectionWhoseHandlerRegistersAfterTheStopIsClosedAtOnce) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  // The listener belongs to no registry here, so it keeps accepting.
  std::shared_ptr<serviceTasks> none;
  const int port = testing::freePort();
  holdingHandler h{tasks};
  const connHandler handler = h.handler();
  auto served = spawn(net, [&] { return serveTCP(none, port, handler); });
  auto client = testing::connectWhenListening(port);
  ASSERT_TRUE(client.has_value());
  std::optional<error> handlerResult;
  ASSERT_EQ(h.results->receiveUntil(soon(), handlerResult), receiveStatus::received);
  EXPECT_EQ(*handlerResult, closedConnection());
  EXPECT_TRUE(client->readToEnd().has_value());
  net.stop();
}

awaitable<void> answerNotFound(httpRequest&, httpResponse& res) {
  writeNotFound(res);
  co_return;
}

TEST(ServeHTTP, ServesRequestsAndAStopEndsTheServerWithoutError) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  const httpHandler notFound = [](httpRequest& req, httpResponse& res) { return answerNotFound(req, res); };
  auto server = std::make_shared<httpServer>(port, notFound);
  const std::function<awaitable<error>()> run = [server] { return server->listenAndServe(); };
  auto served = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  result<testing::httpReply> reply = fail(error("no reply"));
  for (int i = 0; i < 200 && !reply; ++i) {
    reply = testing::httpGet(port, "/x");
    if (!reply) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "404 page not found\n");
  EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");

  // A kept-alive connection is closed by the stop too.
  auto idle = tcpClient::connect(port);
  ASSERT_TRUE(idle.has_value());
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
  EXPECT_TRUE(idle->readToEnd().has_value());
}

// Answers the status its path names ("/204"), with an empty body.
awaitable<void> answerPathStatus(httpRequest& req, httpResponse& res) {
  res.status = std::stoi(req.target.substr(1));
  co_return;
}

// 204 and 304 carry no Content-Length (a body they never have has no
// length), for GET and HEAD alike; an empty 200 still says 0.
TEST(ServeHTTP, AnswersWithoutABodyCarryNoContentLength) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  auto server = std::make_shared<httpServer>(port, answerPathStatus);
  const std::function<awaitable<error>()> run = [server] { return server->listenAndServe(); };
  auto served = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  ASSERT_TRUE(testing::waitAccepting(port));
  struct row {
    std::string method;
    int status;
    bool length;
  };
  const row rows[] = {
      {"GET", 204, false},  {"HEAD", 204, false}, {"GET", 304, false},
      {"HEAD", 304, false}, {"GET", 200, true},   {"HEAD", 200, true},
  };
  for (const row& r : rows) {
    const std::string shown = fmt::format("{} {}", r.method, r.status);
    auto client = tcpClient::connect(port);
    ASSERT_TRUE(client.has_value()) << shown;
    ASSERT_FALSE(
        client->write(fmt::format("{} /{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", r.method, r.status)))
        << shown;
    auto answer = client->readToEnd();
    ASSERT_TRUE(answer.has_value()) << shown;
    EXPECT_TRUE(answer->starts_with(fmt::format("HTTP/1.1 {} ", r.status))) << shown << "\n" << *answer;
    ASSERT_TRUE(answer->ends_with("\r\n\r\n")) << shown << "\n" << *answer;
    std::string head = *answer;
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(head.find("\r\ncontent-length: 0\r\n") != std::string::npos, r.length) << shown << "\n" << *answer;
    if (!r.length) {
      EXPECT_EQ(head.find("content-length"), std::string::npos) << shown << "\n" << *answer;
      EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << shown << "\n" << *answer;
    }
  }
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
}

// A handler that stays until the test releases it, reporting when it began
// and when it saw its context cancelled.
struct slowRequest {
  signal entered, sawCancel, release;
  static awaitable<void> serve(slowRequest* self, httpRequest& req, httpResponse& res) {
    self->entered.close();
    signal ctx = req.cancelled;
    co_await asyncWait(ctx);
    self->sawCancel.close();
    signal release = self->release;
    co_await asyncWait(release);
    res.body = "late";
  }
};

TEST(ServeHTTP, AStopCancelsALongRequestAndWaitsUntilItsHandlerReturns) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  slowRequest slow;
  const httpHandler handler = [&slow](httpRequest& req, httpResponse& res) {
    return slowRequest::serve(&slow, req, res);
  };
  auto server = std::make_shared<httpServer>(port, handler);
  const std::function<awaitable<error>()> run = [server] { return server->listenAndServe(); };
  auto served = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  auto request = std::async(std::launch::async, [port] {
    result<testing::httpReply> r = fail(error("no reply"));
    for (int i = 0; i < 200; ++i) {
      r = testing::httpGet(port, "/slow");
      if (r || r.error().message().find("connect") == std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  });
  ASSERT_TRUE(slow.entered.waitUntil(soon()));
  tasks->stopping().close();
  ASSERT_TRUE(slow.sawCancel.waitUntil(soon()));
  // The handler still runs: the registry is not finished.
  EXPECT_FALSE(tasks->done().closed());
  slow.release.close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
  request.wait();  // the stop closed its connection: no reply is expected
}

TEST(ServeHTTP, ARequestRefusedByTheRegistryGets503) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  bool served = false;
  const httpHandler inner = [&served](httpRequest& req, httpResponse& res) {
    served = true;
    return answerNotFound(req, res);
  };
  const httpHandler wrapped = registerRequests(tasks, inner);
  auto req = std::make_shared<httpRequest>();
  auto res = std::make_shared<httpResponse>();
  auto done = spawn(net, [wrapped, req, res] { return wrapped(*req, *res); });
  ASSERT_TRUE(ready(done));
  EXPECT_FALSE(served);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "Server is shutting down.\n");
  // The wrapper cancels only the context it made, not the connection's.
  EXPECT_FALSE(req->cancelled.closed());
}

TEST(ServeHTTP, ARegistryThatStoppedBeforeTheServerRanLeavesItUnstarted) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  const int port = testing::freePort();
  const httpHandler notFound = [](httpRequest& req, httpResponse& res) { return answerNotFound(req, res); };
  auto server = std::make_shared<httpServer>(port, notFound);
  bool ran = false;
  const std::function<awaitable<error>()> run = [server, &ran] {
    ran = true;
    return server->listenAndServe();
  };
  auto served = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
  EXPECT_FALSE(ran);
}

TEST(ServeHTTP, AMissingCertificateEndsTheTLSServerWithAnError) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const httpHandler notFound = [](httpRequest& req, httpResponse& res) { return answerNotFound(req, res); };
  auto server = std::make_shared<httpServer>(testing::freePort(), notFound);
  const std::function<awaitable<error>()> run = [server] {
    const std::string cert = "/nonexistent/cert.pem", key = "/nonexistent/key.pem";
    return server->listenAndServeTLS(cert, key);
  };
  auto served = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  ASSERT_TRUE(ready(served));
  const error err = served.get();
  EXPECT_NE(err.message().find("/nonexistent/cert.pem"), std::string::npos) << err.message();
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(soon()));
}

TEST(Await, OffloadRunsBlockingWorkAndResumesWithItsResult) {
  netRuntime net(2);
  auto f = spawn(net, []() -> awaitable<int> {
    const auto work = [] {
      std::this_thread::sleep_for(1ms);
      return 42;
    };
    co_return co_await offload(work);
  });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), 42);
}

TEST(Await, AsyncGetResumesWhenAnotherThreadAnswers) {
  netRuntime net(2);
  reply<std::string> slot;
  auto f = spawn(net, [slot]() -> awaitable<std::string> {
    reply<std::string> r = slot;
    co_return co_await asyncGet(r);
  });
  std::thread answerer([slot] { slot.set("answer"); });
  answerer.join();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), "answer");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Restores the descriptor limit however the test ends.
struct descriptorLimit {
  rlimit saved{};
  descriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~descriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  bool set(rlim_t soft) {
    rlimit l = saved;
    l.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
};

int connectSocket(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

TEST(ServeTCP, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheListener) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check a dynamic type it has not
  // met yet (the accept error's log line); with every descriptor taken that
  // fails and is reported as an invalid object, whatever the server does.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  holdingHandler h(tasks);
  const connHandler handler = h.handler();
  auto served = spawn(net, [&] { return serveTCP(tasks, port, handler); });
  ASSERT_TRUE(testing::waitAccepting(port));
  // The probe connections of waitAccepting end by themselves.
  std::optional<error> probe;
  while (h.results->receiveUntil(std::chrono::steady_clock::now() + 200ms, probe) == receiveStatus::received) {
  }

  // Two client sockets made while descriptors are plentiful; then every
  // lower descriptor number is taken and the limit leaves exactly one free
  // number: the server can accept one connection, not two.
  const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The highest open descriptor (the listing's own left out).
  int top = std::max(a, b);
  {
    DIR* d = ::opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(d)) top = std::max(top, fd);
    }
    ::closedir(d);
  }
  std::vector<int> fillers;
  for (;;) {
    const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    if (f > top) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  descriptorLimit limit;
  // Only the number just above `top` remains usable.
  ASSERT_TRUE(limit.set(static_cast<rlim_t>(top) + 2));

  ASSERT_EQ(connectSocket(a, port), 0);
  ASSERT_EQ(connectSocket(b, port), 0);  // completes in the backlog
  // The first connection is taken; the second waits for a free descriptor.
  ::close(a);
  std::optional<error> first;
  ASSERT_EQ(h.results->receiveUntil(soon(), first), receiveStatus::received);
  EXPECT_FALSE(*first);
  // Its descriptor is free again, so the second connection is taken too.
  ::shutdown(b, SHUT_WR);
  std::optional<error> second;
  ASSERT_EQ(h.results->receiveUntil(soon(), second), receiveStatus::received);
  EXPECT_FALSE(*second);
  ::close(b);
  for (int f : fillers) ::close(f);

  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Waits (bounded) until `budget` holds `n` places: a place is given back a
// moment after the client sees its connection end.
bool budgetSettles(const descriptorBudget& budget, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (budget.held() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Reads whatever comes first: "" when the server ended the connection.
std::string firstBytes(tcpClient& c) {
  auto got = c.readSome();
  return got ? *got : std::string("(no answer)");
}

TEST(ServeTCP, ABudgetClosesWhatItRefusesAndAProofFreesTheAddressBound) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  manualClock clk;
  auto budget = std::make_shared<descriptorBudget>(descriptorLimits{100, 100, 1}, clk);
  // Greets each connection; "prove" proves it; then reads to the end.
  const connHandler handler = [](std::shared_ptr<netConn> conn) -> awaitable<error> {
    const std::string hello = "hello";
    if (error e = co_await conn->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())))
      co_return e;
    std::array<std::uint8_t, 5> word{};
    if (error e = co_await readFull(*conn, word)) co_return e;
    if (std::string(word.begin(), word.end()) == "prove") conn->markProven();
    co_return co_await drainConnection(*conn);
  };
  const std::function<void()> none;
  auto served = spawn(net, [&] { return serveTCP(tasks, port, handler, none, budget); });
  ASSERT_TRUE(testing::waitAccepting(port));
  ASSERT_TRUE(budgetSettles(*budget, 0));

  auto first = tcpClient::connectFrom("127.0.0.7", port);
  ASSERT_TRUE(first);
  EXPECT_EQ(firstBytes(*first), "hello");
  // The address's one unproven place is taken: refused at once.
  auto second = tcpClient::connectFrom("127.0.0.7", port);
  ASSERT_TRUE(second);
  EXPECT_EQ(firstBytes(*second), "");
  // Another address has a place of its own.
  auto other = tcpClient::connectFrom("127.0.0.8", port);
  ASSERT_TRUE(other);
  EXPECT_EQ(firstBytes(*other), "hello");
  // Proven, the first no longer counts against its address.
  ASSERT_FALSE(first->write("prove"));
  for (int i = 0; i < 1000 && budget->unproven(port) != 1; ++i) std::this_thread::sleep_for(5ms);
  auto third = tcpClient::connectFrom("127.0.0.7", port);
  ASSERT_TRUE(third);
  EXPECT_EQ(firstBytes(*third), "hello");
  // Closed connections give their places back.
  first->close();
  other->close();
  third->close();
  EXPECT_TRUE(budgetSettles(*budget, 0));

  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
}

TEST(ServeHTTP, ABudgetCountsAConnectionUntilItsFirstRequest) {
  netRuntime net(2);
  auto tasks = newServiceTasks();
  const int port = testing::freePort();
  manualClock clk;
  auto budget = std::make_shared<descriptorBudget>(descriptorLimits{100, 100, 1}, clk);
  const httpHandler notFound = [](httpRequest& req, httpResponse& res) { return answerNotFound(req, res); };
  auto server = std::make_shared<httpServer>(port, notFound);
  server->setDescriptorBudget(budget);
  const std::function<awaitable<error>()> run = [server] { return server->listenAndServe(); };
  auto served = spawn(net, [&] { return serveHTTP(tasks, server, run); });
  ASSERT_TRUE(testing::waitAccepting(port));
  ASSERT_TRUE(budgetSettles(*budget, 0));

  auto silent = tcpClient::connectFrom("127.0.0.9", port);
  ASSERT_TRUE(silent);
  for (int i = 0; i < 1000 && budget->unproven(port) != 1; ++i) std::this_thread::sleep_for(5ms);
  auto refused = tcpClient::connectFrom("127.0.0.9", port);
  ASSERT_TRUE(refused);
  EXPECT_EQ(firstBytes(*refused), "");
  // Its first request proves the silent one: the address has room again.
  ASSERT_FALSE(silent->write("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(firstBytes(*silent).find("404"), std::string::npos);
  auto next = tcpClient::connectFrom("127.0.0.9", port);
  ASSERT_TRUE(next);
  ASSERT_FALSE(next->write("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto answer = next->readToEnd();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("404"), std::string::npos);
  silent->close();
  EXPECT_TRUE(budgetSettles(*budget, 0));

  tasks->stopping().close();
  ASSERT_TRUE(tasks->done().waitUntil(soon()));
  ASSERT_TRUE(ready(served));
  EXPECT_FALSE(served.get());
}

TEST(AcceptErrorLog, LogsOnceAMinuteWithTheNumberPassedOver) {
  acceptErrorLog log;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_EQ(log.note("Accept error", t0), "Accept error");
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(log.note("Accept error", t0 + i * 100ms));
  EXPECT_EQ(log.note("Accept error", t0 + 60s), "Accept error (20 more since the last such line)");
  EXPECT_FALSE(log.note("Accept error", t0 + 61s));
}

}  // namespace
}  // namespace qv
