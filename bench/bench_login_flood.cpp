// A correct login from a fresh address while a credential flood comes from
// many addresses, against the real executable on the loopback: each flooding
// address keeps `per` connections sending credential requests of unknown
// names (each costs a derivation), reconnecting as soon as the server ends
// one. Beside it, in the same run, the bare case: the same correct logins on
// the idle server. Each correct login is one credential request and the
// server's character list; the time from the request to the list is taken.
//
//   bench_login_flood [--addresses 300] [--per 2] [--logins 10] [--warmup 5] [--aim 5]
//
// It fails when a flooded login is refused or the flooded p99 exceeds `aim`
// seconds.
//
// The executable is QV_SERVER_BINARY (the build's server by default). The
// server listens on HTTPS port 8443 as always, so nothing else may hold it.
#include "database/database.hpp"
#include "database/password_hasher.hpp"
#include "support/game_client.hpp"
#include "support/private_network.hpp"
#include "support/server_process.hpp"

#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct settings {
  int addresses = 300;
  int per = 2;
  int logins = 10;
  int warmup = 5;
  double aim = 5;
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One correct login from `source`: seconds to the character list, or -1.
double correctLogin(int port, const std::string& source) {
  auto c = testing::gameClient::connect(port, source);
  if (!c) return -1;
  const auto start = steady::now();
  if (c->send(testing::loginRequest(0x25, testing::credentials("Wanderer", "correct horse")))) return -1;
  auto list = c->readPacket(60s);
  if (!list || list->size() < 20 || testing::getBE32(*list, 16) != 0x0E) return -1;
  return std::chrono::duration<double>(steady::now() - start).count();
}

struct sample {
  double worst = 0, sum = 0;
  int failed = 0, n = 0;
  std::vector<double> times;
  // The 99th percentile by nearest rank (of 20 tries: the worst).
  double p99() const {
    if (times.empty()) return 0;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t rank = (sorted.size() * 99 + 99) / 100;
    return sorted[std::max<std::size_t>(rank, 1) - 1];
  }
};

sample correctLogins(int port, int count, int firstSource) {
  sample s;
  for (int i = 0; i < count; ++i) {
    const double t =
        correctLogin(port, fmt::format("127.9.{}.{}", (firstSource + i) / 250, (firstSource + i) % 250 + 1));
    if (t < 0) {
      ++s.failed;
      continue;
    }
    ++s.n;
    s.sum += t;
    s.times.push_back(t);
    s.worst = std::max(s.worst, t);
  }
  return s;
}

int run(const settings& s) {
  if (const char* b = std::getenv("QV_SERVER_BINARY"); !b || !*b) ::setenv("QV_SERVER_BINARY", QV_SERVER_BUILT, 1);
  testing::tempDir dir;
  const testing::serverPorts ports = testing::serverPorts::pick();
  testing::serverProcess server(dir.path() / "run", ports.args());
  if (!server.waitListening(60s)) {
    fmt::print(stderr, "the server did not start:\n{}\n", server.output());
    return 1;
  }
  {
    databaseOptions o;
    o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
    auto db = database::open(o);
    auto salt = newPasswordSalt();
    auto key = derivePasswordKey("correct horse", *salt);
    if (!db || !salt || !key ||
        (*db)->exec("INSERT INTO characters (id, name, playfield, level, password_salt, password_hash) VALUES "
                    "(500, 'Wanderer', 705, 12, ?, ?)",
                    *salt, *key) ||
        (*db)->exec("INSERT INTO players (id) VALUES (500)")) {
      fmt::print(stderr, "cannot store the player\n");
      return 1;
    }
    (void)(*db)->close();
  }

  fmt::print("bare: {} correct logins on the idle server (load {})\n", s.logins, loadAverage());
  const sample bare = correctLogins(ports.login, s.logins, 0);
  fmt::print("bare: mean {:.3f} s, p99 {:.3f} s, worst {:.3f} s, failed {}\n", bare.n ? bare.sum / bare.n : 0.0,
             bare.p99(), bare.worst, bare.failed);

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::jthread> attackers;
  const int perThread = 50;
  const int connections = s.addresses * s.per;
  for (int first = 0; first < connections; first += perThread) {
    attackers.emplace_back([&, first] {
      // Each thread sleeps in one poll over its connections and reopens the
      // ones the server ended: the flood's own clients must not take the
      // server's cores by spinning on sockets that have nothing to say.
      const int n = std::min(perThread, connections - first);
      std::vector<testing::tcpClient> conns(static_cast<std::size_t>(n));
      std::vector<pollfd> fds(static_cast<std::size_t>(n));
      char drain[512];
      while (!stop.load()) {
        for (int k = 0; k < n && !stop.load(); ++k) {
          auto& c = conns[static_cast<std::size_t>(k)];
          if (c.fd() >= 0) continue;
          const int conn = first + k;
          const int address = conn / s.per;
          auto opened = testing::tcpClient::connectFrom(fmt::format("127.8.{}.{}", address / 250, address % 250 + 1),
                                                        ports.login);
          if (!opened) continue;
          const auto request =
              testing::loginRequest(0x25, testing::credentials(fmt::format("Attacker {}", conn), "wrong"));
          if (opened->write(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()))) continue;
          ++sent;
          c = std::move(*opened);
        }
        for (int k = 0; k < n; ++k)
          fds[static_cast<std::size_t>(k)] = {conns[static_cast<std::size_t>(k)].fd(), POLLIN, 0};
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (int k = 0; k < n; ++k) {
          if (fds[static_cast<std::size_t>(k)].revents == 0) continue;
          auto& c = conns[static_cast<std::size_t>(k)];
          // An answer is read and dropped; the end of the stream frees the slot.
          const ssize_t got = ::recv(c.fd(), drain, sizeof drain, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) c.close();
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.warmup));
  fmt::print("flood: {} addresses × {}, {} requests sent in the first {} s (load {})\n", s.addresses, s.per,
             sent.load(), s.warmup, loadAverage());
  const sample flooded = correctLogins(ports.login, s.logins, 1000);
  fmt::print("flooded: mean {:.3f} s, p99 {:.3f} s, worst {:.3f} s, failed {} (load {})\n",
             flooded.n ? flooded.sum / flooded.n : 0.0, flooded.p99(), flooded.worst, flooded.failed, loadAverage());
  stop = true;
  attackers.clear();
  const double ratio = bare.n && flooded.n ? (flooded.sum / flooded.n) / (bare.sum / bare.n) : 0;
  const bool met = flooded.failed == 0 && flooded.n > 0 && flooded.p99() <= s.aim;
  fmt::print("ratio flooded/bare (mean): {:.1f}; flooded p99 within {} s, none refused: {}\n", ratio, s.aim,
             met ? "yes" : "no");
  server.sendSignal(SIGINT);
  auto ended = server.wait(60s);
  if (!ended || !ended->status || *ended->status != 0) {
    fmt::print(stderr, "the server did not stop cleanly:\n{}\n", server.output());
    return 1;
  }
  return met ? 0 : 1;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  // A network of its own, so that the server's fixed HTTPS port meets no other.
  (void)qv::testing::enterPrivateNetwork();
  qv::settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--aim") s.aim = std::atof(argv[i + 1]);
    else if (flag == "--addresses") s.addresses = value;
    else if (flag == "--per") s.per = value;
    else if (flag == "--logins") s.logins = value;
    else if (flag == "--warmup") s.warmup = value;
  }
  return qv::run(s);
}
