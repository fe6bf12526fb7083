// The real executable under abuse from outside: a credential flood from one
// address while another address logs in, a stop while the password queue is
// full, and a stop with many idle connections under a low thread limit.
//
// CI runs small forms and checks only outcomes; the figures are printed. The
// full forms, by hand (release build; QV_SERVER_BINARY names the executable):
//   QV_ABUSE_CONNECTIONS=1000 QV_ABUSE_IDLE=5000 QV_ABUSE_STRICT=1
//     build/release/tests/e2e/e2e_tests --gtest_filter='Abuse.*'
// QV_ABUSE_STRICT=1 also holds the figures to their bounds: a correct login
// within 0.5 s and seeds and default characters within 50 ms during the
// flood, the server's peak memory under 200 MB, the exit within 1 s of the
// interrupt with the queue full.
#include "e2e/world_e2e.hpp"
#include "support/private_network.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::size_t envSize(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

bool strict() { return envSize("QV_ABUSE_STRICT", 0) != 0; }

// A field of /proc/PID/status in KiB ("VmHWM" is the peak resident set).
std::size_t statusKiB(int pid, const std::string& field) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

double millisSince(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// A server with one player who has a password, so that credentials count.
struct abuseServer {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  std::unique_ptr<serverProcess> process;

  explicit abuseServer(unsigned threadLimit = 0) {
    process = std::make_unique<serverProcess>(dir.path() / "run", ports.args(), threadLimit);
  }
  void start() {
    ASSERT_TRUE(process->waitListening(60000ms)) << process->output();
    ASSERT_TRUE(waitAccepting(ports.login));
    databaseOptions o;
    o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
    auto db = database::open(o);
    ASSERT_TRUE(db) << db.error().message();
    worldE2E::storeCharacter(**db, 500, "Wanderer", "correct horse", {{"playfield", 705}, {"level", 12}});
    (void)(*db)->close();
  }
  // Interrupts the server and answers how long it took to end, with its status.
  std::pair<double, std::optional<exitInfo>> interrupt() {
    const auto started = steady::now();
    process->sendSignal(SIGINT);
    auto ended = process->wait(120000ms);
    return {millisSince(started), ended};
  }
};

// One request and its answer on a new connection from 127.0.0.1: the time
// from the request to the answer, or the error.
result<double> exchange(int port, const packetBytes& request, std::uint32_t expectedOpcode) {
  auto c = gameClient::connect(port, "127.0.0.1");
  if (!c) return fail(c.error());
  const auto started = steady::now();
  if (error e = c->send(request)) return fail(e);
  auto reply = c->readPacket(30000ms);
  if (!reply) return fail(reply.error());
  const double took = millisSince(started);
  if (reply->size() < 20 || getBE32(*reply, 16) != expectedOpcode)
    return fail(errorf("unexpected answer of {} bytes", reply->size()));
  return took;
}

// Attacking connections that each send one credential request and, once the
// server has ended the conversation, reconnect and send another, until
// stopped.
class flood {
 public:
  flood(int port, std::string source, std::size_t connections) : port_(port), source_(std::move(source)) {
    const std::size_t perThread = 125;
    for (std::size_t first = 0; first < connections; first += perThread) {
      threads_.emplace_back([this, first, n = std::min(perThread, connections - first)] { run(first, n); });
    }
  }
  ~flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t sent() const { return sent_; }
  std::size_t ended() const { return ended_; }

 private:
  packetBytes request(std::size_t i) const {
    // No account is needed: unknown names cost a derivation too. Every
    // third request carries a password far over the limit.
    const std::string password(i % 3 == 0 ? 65000 : 1000, 'p');
    return loginRequest(0x25, credentials("Attacker " + std::to_string(i), password));
  }
  void run(std::size_t first, std::size_t n) {
    std::vector<tcpClient> conns(n);
    const auto open = [&](std::size_t k) {
      auto c = tcpClient::connectFrom(source_, port_, 5000ms);
      if (!c) return;
      const packetBytes r = request(first + k);
      if (!c->write(std::string(r.begin(), r.end()))) ++sent_;
      conns[k] = std::move(*c);
    };
    for (std::size_t k = 0; k < n && !stop_; ++k) open(k);
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto& c : conns) fds.push_back({c.fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t k = 0; k < n && !stop_; ++k) {
        if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // The server ended the conversation (the refusal); go again.
        (void)conns[k].readToEnd(1000ms);
        ++ended_;
        conns[k].close();
        open(k);
      }
    }
  }
  const int port_;
  const std::string source_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0}, ended_{0};
  std::vector<std::thread> threads_;
};

TEST(Abuse, ACredentialFloodFromOneAddressLeavesOtherAddressesServed) {
  const std::size_t attackers = envSize("QV_ABUSE_CONNECTIONS", 100);
  abuseServer server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  const int port = server.ports.login;
  double worstLogin = 0, worstSeed = 0, worstDefault = 0;
  {
    flood attack(port, "127.0.0.2", attackers);
    const auto deadline = steady::now() + 60s;
    while (attack.sent() < attackers && steady::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(attack.sent(), attackers);
    for (int round = 0; round < 5; ++round) {
      auto login = exchange(port, loginRequest(0x25, credentials("Wanderer", "correct horse")), 0x0E);
      ASSERT_TRUE(login) << login.error().message();
      auto seed = exchange(port, loginRequest(0x22), 0x24);
      ASSERT_TRUE(seed) << seed.error().message();
      auto made = exchange(port, loginRequest(0x25), 0x0E);
      ASSERT_TRUE(made) << made.error().message();
      worstLogin = std::max(worstLogin, *login);
      worstSeed = std::max(worstSeed, *seed);
      worstDefault = std::max(worstDefault, *made);
    }
    // The flood went on all along: the server kept ending its conversations.
    EXPECT_GT(attack.ended(), 0u);
    std::fprintf(stderr, "abuse: %zu attacking connections sent %zu requests, %zu refused\n", attackers, attack.sent(),
                 attack.ended());
  }
  const std::size_t peakKiB = statusKiB(server.process->pid(), "VmHWM");
  std::fprintf(stderr,
               "abuse: worst of 5 from 127.0.0.1: login %.1f ms, seed %.1f ms, default character %.1f ms; "
               "server peak resident %zu KiB\n",
               worstLogin, worstSeed, worstDefault, peakKiB);
  if (strict()) {
    EXPECT_LT(worstLogin, 500);
    EXPECT_LT(worstSeed, 50);
    EXPECT_LT(worstDefault, 50);
    EXPECT_LT(peakKiB, 200u * 1024);
  }
  const std::string out = server.process->output();
  EXPECT_NE(out.find("login credentials not accepted"), std::string::npos);
  const auto [took, ended] = server.interrupt();
  ASSERT_TRUE(ended && ended->status) << server.process->output();
  EXPECT_EQ(*ended->status, 0) << server.process->output();
}

TEST(Abuse, AStopAnswersQueuedDerivationsWithoutWaitingForThem) {
  const std::size_t requests = envSize("QV_ABUSE_CONNECTIONS", 100);
  abuseServer server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  // Each from an address of its own, so that the queue fills to its bound.
  std::vector<tcpClient> conns;
  const packetBytes r = loginRequest(0x25, credentials("Nobody", std::string(1000, 'p')));
  for (std::size_t i = 0; i < requests; ++i) {
    const std::string source = fmt::format("127.1.{}.{}", i / 200, i % 200 + 1);
    auto c = tcpClient::connectFrom(source, server.ports.login);
    ASSERT_TRUE(c) << source << ": " << c.error().message();
    ASSERT_FALSE(c->write(std::string(r.begin(), r.end())));
    conns.push_back(std::move(*c));
  }
  // Let the server take them all in.
  std::this_thread::sleep_for(500ms);
  const auto [took, ended] = server.interrupt();
  ASSERT_TRUE(ended && ended->status) << server.process->output();
  EXPECT_EQ(*ended->status, 0) << server.process->output();
  std::fprintf(stderr, "abuse: %zu credential requests pending; exit %.0f ms after SIGINT\n", requests, took);
  if (strict()) {
    EXPECT_LT(took, 1000);
  }
}

TEST(Abuse, AStopWithManyIdleConnectionsUnderALowThreadLimitEndsWithStatusZero) {
  if (!inPrivateNetwork()) GTEST_SKIP() << "the thread limit needs a user namespace of this test's own";
  const std::size_t idle = envSize("QV_ABUSE_IDLE", 1000);
  abuseServer server(400);
  ASSERT_NO_FATAL_FAILURE(server.start());
  // Each connection is registered once it has answered a seed request.
  std::vector<gameClient> conns;
  conns.reserve(idle);
  for (std::size_t i = 0; i < idle; ++i) {
    auto c = gameClient::connect(server.ports.login, fmt::format("127.2.{}.{}", i / 200, i % 200 + 1));
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    ASSERT_FALSE(c->send(loginRequest(0x22)));
    auto seed = c->readPacket();
    ASSERT_TRUE(seed && !seed->empty()) << i;
    conns.push_back(std::move(*c));
  }
  const auto [took, ended] = server.interrupt();
  ASSERT_TRUE(ended) << server.process->output();
  ASSERT_TRUE(ended->status) << "ended by signal " << ended->signal.value_or(0) << "\n" << server.process->output();
  EXPECT_EQ(*ended->status, 0) << server.process->output();
  // The kernel does not hold root to the thread limit: there the test shows
  // only that the stop ends cleanly.
  std::fprintf(stderr, "abuse: %zu idle connections, %s; exit %.0f ms after SIGINT\n", idle,
               ::getuid() == 0 ? "run as root, so the limit of 400 threads did not bind" : "400 threads at most", took);
}

}  // namespace
}  // namespace qv::testing
