// Login throughput of the real executable on 127.0.0.1: N clients, each
// running whole logins back to back (seed, a list request that makes a new
// default character, the selection of it), for a fixed time, with the rate of
// every interval. Beside it, in the same run, the bare program doing the same
// stored write: the default character's write committed one per transaction
// straight on a database handle, without writer, server or network.
//
//   bench_login_load [--clients 64] [--seconds 60] [--interval 10] [--bare-seconds 10]
//
// Each login comes from another loopback address (see nextSource).
//
// The executable is QV_SERVER_BINARY (the build's server by default). The
// server listens on HTTPS port 8443 as always, so nothing else may hold it.
#include "database/database.hpp"
#include "database/database_writer.hpp"
#include "gamedata/load.hpp"
#include "session/synthetic_player.hpp"
#include "stats/stats.hpp"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct settings {
  int clients = 64;
  int seconds = 60;
  int interval = 10;
  int bareSeconds = 10;
};

// The same stored write as a login's default character, one transaction each.
double bareRate(int seconds) {
  testing::tempDir dir;
  worldDatabase world;
  openDatabaseOptions o;
  o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
  o.dataDir = (dir.path() / "data").string();
  auto db = openDatabase(world, o);
  if (!db) throw std::runtime_error(db.error().message());
  const statContent& tables = gameStatContent();
  long n = 0;
  const auto start = steady::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (steady::now() < end) {
    syntheticPlayerWrite write(tables);
    if (error err = commitDatabaseWrite(**db, write)) throw std::runtime_error(err.message());
    ++n;
  }
  const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
  (void)closeDatabase(world);
  return double(n) / elapsed;
}

// The source address of the next login. The server gives each address a
// small budget of new default characters, so the logins come from all over
// 127.0.0.0/8 (every address of it is the loopback), each address's budget
// full again by the time it comes round.
std::string nextSource() {
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t k = next++ % (254 * 256);
  return fmt::format("127.1.{}.{}", k / 254, k % 254 + 1);
}

// One whole login; the first failure's step, or nothing.
std::string login(int port) {
  auto c = testing::gameClient::connect(port, nextSource());
  if (!c) return "connect: " + c.error().message();
  if (c->send(testing::loginRequest(0x22))) return "seed request";
  auto seed = c->readPacket();
  if (!seed || seed->empty()) return "seed reply";
  if (c->send(testing::loginRequest(0x25))) return "list request";
  auto list = c->readPacket();
  if (!list || list->empty()) return "list reply";
  auto listed = testing::decodeCharacterList(*list);
  if (!listed || listed->size() != 1) return "list form";
  if (c->send(testing::loginRequest(0x0F, testing::be32(listed->front().id)))) return "selection";
  auto selected = c->readPacket();
  if (!selected || selected->size() < 20 || testing::getBE32(*selected, 16) != 0x17) return "selection reply";
  c->close();
  return {};
}

int run(const settings& s) {
  if (const char* b = std::getenv("QV_SERVER_BINARY"); !b || !*b) ::setenv("QV_SERVER_BINARY", QV_SERVER_BUILT, 1);
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    fmt::print(stderr, "game data: {}\n", err.message());
    return 1;
  }

  fmt::print("bare stored write, one per transaction, {} s ...\n", s.bareSeconds);
  const double bare = bareRate(s.bareSeconds);
  fmt::print("bare: {:.0f} writes/s\n", bare);

  testing::tempDir dir;
  const testing::serverPorts ports = testing::serverPorts::pick();
  testing::serverProcess server(dir.path() / "run", ports.args());
  if (!server.waitListening(30s)) {
    fmt::print(stderr, "the server did not start:\n{}\n", server.output());
    return 1;
  }

  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string firstFailure;
  std::vector<std::jthread> clients;
  for (int i = 0; i < s.clients; ++i)
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string failure = login(ports.login);
        if (failure.empty()) {
          ++done;
        } else if (failed++ == 0) {
          std::lock_guard lock(mu);
          firstFailure = failure;
        }
      }
    });

  fmt::print("{} clients for {} s, {} s intervals\n", s.clients, s.seconds, s.interval);
  const auto start = steady::now();
  long last = 0;
  double sum = 0;
  int intervals = 0;
  for (int t = s.interval; t <= s.seconds; t += s.interval) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const long now = done.load();
    const double rate = double(now - last) / s.interval;
    last = now;
    sum += rate;
    ++intervals;
    fmt::print("  {:>4} s: {:8.0f} logins/s  ({:.2f} of bare), {} failed so far\n", t, rate, rate / bare,
               failed.load());
  }
  stop = true;
  clients.clear();
  server.sendSignal(SIGINT);
  if (!server.wait(60s)) fmt::print(stderr, "the server did not stop in time\n");
  if (failed > 0) fmt::print(stderr, "the server's output:\n{}\n", server.output());
  // The disk's flush time drifts over a long run: the bare rate again after
  // the load, and the ratio against the mean of both.
  const double bareAfter = bareRate(s.bareSeconds);
  fmt::print("bare after the load: {:.0f} writes/s\n", bareAfter);
  const double bareMean = (bare + bareAfter) / 2;
  const double mean = intervals ? sum / intervals : 0;
  fmt::print("logins: {:.0f}/s on average = {:.2f} of the bare stored-write rate ({:.0f}/s); {} failed\n", mean,
             mean / bareMean, bareMean, failed.load());
  if (!firstFailure.empty()) fmt::print("first failure: {}\n", firstFailure);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--clients") s.clients = v;
    else if (flag == "--seconds") s.seconds = v;
    else if (flag == "--interval") s.interval = v;
    else if (flag == "--bare-seconds") s.bareSeconds = v;
    else {
      fmt::print(stderr, "usage: {} [--clients N] [--seconds N] [--interval N] [--bare-seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (s.clients < 1 || s.seconds < 1 || s.interval < 1) return 2;
  return qv::run(s);
}
