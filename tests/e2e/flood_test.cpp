// Idle connection floods on the real executable under a low descriptor
// limit: thousands of connections that never log in hold the chat and login
// ports from several addresses, and reopen whatever the server closes.
// Meanwhile a client from another address logs in, joins the world and reads
// the status page; after the flood the server holds as many descriptors as
// before it.
//
// CI runs it with the limit at 1,024 and 2,000 connections per port, and
// checks outcomes; the figures are printed. A second test holds the login
// port with 3,000 addresses of one connection each (QV_FLOOD_ADDRESSES). By hand, for example the run
// against the default limit (CTest sets QV_SERVER_BINARY; by hand it is given):
//   QV_SERVER_BINARY=$PWD/build/ci/vorlund-server QV_FLOOD_CONNECTIONS=10000 QV_FLOOD_SOURCES=80 QV_FLOOD_LIMIT=0
//     QV_FLOOD_STRICT=1 build/ci/tests/e2e/e2e_tests --gtest_filter='Flood.*'
// QV_FLOOD_STRICT=1 also holds each of the three steps to a second.
#include "e2e/world_e2e.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::size_t floodEnv(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

double floodMillisSince(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// Idle connections held by child processes (a process's own descriptor
// limit bounds how many one can hold): each opens its share round-robin over
// the ports and sources, reopens any the server closes (a few hundred a
// second at most), and ends with every connection closed once its pipe from
// the parent closes.
class idleFlood {
 public:
  idleFlood(std::vector<int> ports, std::vector<std::string> sources, std::size_t perPort, std::size_t processes) {
    const std::size_t total = perPort * ports.size();
    for (std::size_t p = 0; p < processes; ++p) {
      int control[2], ready[2];
      if (::pipe(control) != 0 || ::pipe(ready) != 0) throw std::runtime_error("pipe failed");
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(control[1]);
        ::close(ready[0]);
        std::vector<std::pair<int, std::string>> targets;
        for (std::size_t i = p; i < total; i += processes)
          targets.emplace_back(ports[i % ports.size()], sources[(i / ports.size()) % sources.size()]);
        hold(targets, control[0], ready[1]);
        ::_exit(0);
      }
      ::close(control[0]);
      ::close(ready[1]);
      children_.push_back({pid, control[1], ready[0]});
    }
  }
  // Waits until every child has opened its share once.
  bool waitOpened(milliseconds timeout) {
    for (const child& c : children_) {
      pollfd fd{c.ready, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return false;
      char b;
      if (::read(c.ready, &b, 1) != 1) return false;
    }
    return true;
  }
  ~idleFlood() { stop(); }
  void stop() {
    for (const child& c : children_) ::close(c.control);
    for (const child& c : children_) {
      int status;
      ::waitpid(c.pid, &status, 0);
      ::close(c.ready);
    }
    children_.clear();
  }

 private:
  struct child {
    pid_t pid;
    int control;
    int ready;
  };
  static void hold(const std::vector<std::pair<int, std::string>>& targets, int control, int ready) {
    std::vector<tcpClient> conns(targets.size());
    const auto open = [&](std::size_t i) {
      auto c = tcpClient::connectFrom(targets[i].second, targets[i].first, 5000ms);
      if (c) conns[i] = std::move(*c);
    };
    for (std::size_t i = 0; i < targets.size(); ++i) open(i);
    (void)!::write(ready, "r", 1);
    std::vector<pollfd> fds(targets.size() + 1);
    char buffer[4096];
    for (;;) {
      fds[0] = {control, POLLIN, 0};
      for (std::size_t i = 0; i < conns.size(); ++i) fds[i + 1] = {conns[i].fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 50) < 0) continue;
      if (fds[0].revents != 0) return;  // the parent closed the pipe
      std::size_t reopened = 0;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        const bool closed = conns[i].fd() < 0;
        if (!closed && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!closed) {
          const ssize_t n = ::recv(conns[i].fd(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // a greeting: still open
          conns[i].close();
        }
        if (reopened < 16) {
          ++reopened;
          open(i);
        }
      }
    }
  }
  std::vector<child> children_;
};

// One fresh client's login, world join and status page, each timed; a step
// that does not answer within the client's time-out fails.
struct clientSteps {
  double login = -1, join = -1, status = -1;
};

clientSteps freshClient(const serverPorts& ports, const std::string& server) {
  clientSteps t;
  auto started = steady::now();
  auto login = gameClient::connect(ports.login);
  EXPECT_TRUE(login) << login.error().message();
  if (!login) return t;
  EXPECT_FALSE(login->send(loginRequest(0x25)));
  auto list = login->readPacket(5s);
  EXPECT_TRUE(list && !list->empty()) << (list ? "ended" : list.error().message()) << "\n" << server;
  if (!list || list->empty()) return t;
  auto listed = decodeCharacterList(*list);
  EXPECT_TRUE(listed && listed->size() == 1);
  if (!listed || listed->empty()) return t;
  const std::uint32_t id = listed->front().id;
  EXPECT_FALSE(login->send(loginRequest(0x0F, be32(id))));
  auto selected = login->readPacket(5s);
  EXPECT_TRUE(selected && !selected->empty()) << server;
  if (!selected || selected->empty()) return t;
  t.login = floodMillisSince(started);

  started = steady::now();
  auto world = gameClient::connect(ports.world);
  EXPECT_TRUE(world) << world.error().message();
  if (!world) return t;
  EXPECT_FALSE(world->send(joinFrame(id)));
  for (;;) {
    auto p = world->readPacket(5s);
    EXPECT_TRUE(p && !p->empty()) << "no answer to the join\n" << server;
    if (!p || p->empty()) return t;
    if (isGame(*p)) break;
  }
  t.join = floodMillisSince(started);

  started = steady::now();
  auto page = httpGet(ports.http, "/status", 5s);
  EXPECT_TRUE(page) << page.error().message();
  if (!page) return t;
  EXPECT_EQ(page->status, 200);
  t.status = floodMillisSince(started);
  return t;
}

TEST(Flood, IdleConnectionsOnTheChatAndLoginPortsLeaveLoginJoinAndStatusAnswering) {
  const std::size_t perPort = floodEnv("QV_FLOOD_CONNECTIONS", 2000);
  const auto limit = static_cast<unsigned>(floodEnv("QV_FLOOD_LIMIT", 1024));
  const bool strict = floodEnv("QV_FLOOD_STRICT", 0) != 0;
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "run", ports.args(), 0, false, limit);
  ASSERT_TRUE(server.waitListening(processTimeout)) << server.output();
  for (int port : {ports.login, ports.world, ports.world + 1, ports.http}) ASSERT_TRUE(waitAccepting(port)) << port;
  // Once before the flood, so that what a login opens for good (the
  // database's pooled connections) is in the baseline.
  const clientSteps idle = freshClient(ports, server.output());
  const std::size_t baseline = steadyDescriptors(server.pid());

  std::vector<std::string> sources;
  const std::size_t addresses = floodEnv("QV_FLOOD_SOURCES", 8);
  for (std::size_t i = 0; i < addresses; ++i)
    sources.push_back("127.6." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  const auto floodStarted = steady::now();
  idleFlood flood({ports.world + 1, ports.login}, sources, perPort, perPort >= 5000 ? 4 : 2);
  ASSERT_TRUE(flood.waitOpened(60000ms));
  const double opened = floodMillisSince(floodStarted);
  const std::size_t during = openDescriptors(server.pid());
  const clientSteps t = freshClient(ports, server.output());
  std::fprintf(stderr,
               "flood: %zu idle connections per port from %zu addresses opened in %.0f ms, limit %u; server holds %zu "
               "descriptors (%zu before); login %.1f ms, join %.1f ms, status %.1f ms (idle server: %.1f, %.1f, %.1f "
               "ms)\n",
               perPort, sources.size(), opened, limit, during, baseline, t.login, t.join, t.status, idle.login,
               idle.join, idle.status);
  EXPECT_GE(t.login, 0);
  EXPECT_GE(t.join, 0);
  EXPECT_GE(t.status, 0);
  if (strict) {
    EXPECT_LT(t.login, 1000);
    EXPECT_LT(t.join, 1000);
    EXPECT_LT(t.status, 1000);
  }
  flood.stop();
  EXPECT_EQ(settleDescriptors(server.pid(), baseline), baseline);
  // The budget refused what it had no room for at the accept: the listeners
  // never ran out of descriptors.
  const std::string out = server.output();
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
  EXPECT_NE(out.find("too many unproven connections"), std::string::npos) << out;

  server.sendSignal(SIGINT);
  const auto ended = server.wait(processTimeout);
  ASSERT_TRUE(ended && ended->status) << server.output();
  EXPECT_EQ(*ended->status, 0) << server.output();
}

// Thousands of addresses each holding one idle login connection (the
// crowd an IPv6 site has): the port's share is full of them, yet a fresh
// client from another block logs in, and newcomers of the crowd take their
// own block's places, not the fresh client's.
TEST(Flood, ThousandsOfAddressesHoldingOneIdleLoginConnectionEachLeaveALoginServed) {
  const std::size_t addresses = floodEnv("QV_FLOOD_ADDRESSES", 3000);
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "run", ports.args(), 0, false, 1024);
  ASSERT_TRUE(server.waitListening(processTimeout)) << server.output();
  for (int port : {ports.login, ports.world, ports.http}) ASSERT_TRUE(waitAccepting(port)) << port;
  (void)freshClient(ports, server.output());
  const std::size_t baseline = steadyDescriptors(server.pid());

  // One connection per address, 250 addresses per /24 (127.6.0.1 to 127.6.11.250 for 3,000).
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < addresses; ++i)
    sources.push_back("127.6." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  const auto floodStarted = steady::now();
  idleFlood flood({ports.login}, sources, addresses, 4);
  ASSERT_TRUE(flood.waitOpened(120000ms));
  const double opened = floodMillisSince(floodStarted);
  const clientSteps t = freshClient(ports, server.output());
  std::fprintf(stderr,
               "flood: %zu addresses with one idle login connection each opened in %.0f ms; login %.1f ms, join %.1f "
               "ms, status %.1f ms\n",
               addresses, opened, t.login, t.join, t.status);
  EXPECT_GE(t.login, 0);
  EXPECT_GE(t.join, 0);
  flood.stop();
  EXPECT_EQ(settleDescriptors(server.pid(), baseline), baseline);
  const std::string out = server.output();
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;

  server.sendSignal(SIGINT);
  const auto ended = server.wait(processTimeout);
  ASSERT_TRUE(ended && ended->status) << server.output();
  EXPECT_EQ(*ended->status, 0) << server.output();
}

}  // namespace
}  // namespace qv::testing
