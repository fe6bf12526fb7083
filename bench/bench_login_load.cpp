// Login throughput of the real executable on 127.0.0.1: N clients, each
// running whole logins back to back (seed, a list request that makes a new
// default character, the selection of it), with the rate of every interval.
// The server makes at most passwordlessCharacterBurst characters without a
// password at once, then about one a second: so a run asks for that many
// logins (--logins, the burst by default) and ends when they are done, or
// after --seconds. A login the server refuses (its connection closed with no
// list) is counted apart, never as a login. Beside it, in the same run, the
// bare program doing the same stored write: the default character's write
// committed one per transaction straight on a database handle, without
// writer, server or network.
//
//   bench_login_load [--clients 64] [--logins N] [--seconds 60] [--interval 2] [--bare-seconds 10]
//
// Each login comes from a loopback /24 of its own (see nextSource), so the
// per-address budgets never refuse it.
//
// The executable is QV_SERVER_BINARY (the build's server by default). The
// server listens on HTTPS port 8443 as always, so nothing else may hold it.
#include "database/database.hpp"
#include "database/database_writer.hpp"
#include "database/passwordless_pace.hpp"
#include "gamedata/load.hpp"
#include "session/synthetic_player.hpp"
#include "stats/stats.hpp"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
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
  long logins = passwordlessCharacterBurst;
  int seconds = 60;
  int interval = 2;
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

// The source address of the next login. The server gives each address, and
// each /24 around it, a small budget of new default characters, so every
// login comes from a /24 of its own in 127.0.0.0/8 (every address of it is
// the loopback).
std::string nextSource() {
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t k = next++ % (255 * 256);
  return fmt::format("127.{}.{}.1", k / 256 + 1, k % 256);
}

struct loginOutcome {
  std::string failure;   // the first failing step, or nothing
  bool refused = false;  // the list request answered by a close
};

// One whole login.
loginOutcome login(int port) {
  auto c = testing::gameClient::connect(port, nextSource());
  if (!c) return {"connect: " + c.error().message()};
  if (c->send(testing::loginRequest(0x22))) return {"seed request"};
  auto seed = c->readPacket();
  if (!seed || seed->empty()) return {"seed reply"};
  if (c->send(testing::loginRequest(0x25))) return {"list request"};
  auto list = c->readPacket();
  // A refused default character ends the conversation without a reply.
  if (list && list->empty()) return {"list refused", true};
  if (!list) return {"list reply"};
  auto listed = testing::decodeCharacterList(*list);
  if (!listed || listed->size() != 1) return {"list form"};
  if (c->send(testing::loginRequest(0x0F, testing::be32(listed->front().id)))) return {"selection"};
  auto selected = c->readPacket();
  if (!selected || selected->size() < 20 || testing::getBE32(*selected, 16) != 0x17) return {"selection reply"};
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

  fmt::print(
      "{} clients, {} logins (the server's burst of characters without a password: {}), at most {} s, {} s "
      "intervals\n",
      s.clients, s.logins, passwordlessCharacterBurst, s.seconds, s.interval);
  std::atomic<long> claimed{0}, done{0}, refused{0}, failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable allDone;
  int running = s.clients;
  std::string firstFailure;
  const auto start = steady::now();
  auto end = start;
  std::vector<std::jthread> clients;
  for (int i = 0; i < s.clients; ++i)
    clients.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed) && claimed++ < s.logins) {
        const loginOutcome o = login(ports.login);
        if (o.refused) {
          ++refused;
        } else if (o.failure.empty()) {
          ++done;
        } else if (failed++ == 0) {
          std::lock_guard lock(mu);
          firstFailure = o.failure;
        }
      }
      std::lock_guard lock(mu);
      if (--running == 0) {
        end = steady::now();
        allDone.notify_all();
      }
    });

  const auto deadline = start + std::chrono::seconds(s.seconds);
  auto from = start;
  long last = 0;
  for (bool finished = false; !finished;) {
    const auto until = std::min(from + std::chrono::seconds(s.interval), deadline);
    auto to = until;
    {
      std::unique_lock lock(mu);
      const auto idle = [&] { return running == 0; };
      finished = allDone.wait_until(lock, until, idle);
      if (!finished && until == deadline) {
        // Out of time: the logins under way finish and count.
        stop = true;
        allDone.wait(lock, idle);
        finished = true;
      }
      if (finished) to = end;
    }
    const long now = done.load();
    const double rate = double(now - last) / std::chrono::duration<double>(to - from).count();
    fmt::print("  {:>5.1f} s: {:8.0f} logins/s  ({:.2f} of bare), {} refused, {} failed so far\n",
               std::chrono::duration<double>(to - start).count(), rate, rate / bare, refused.load(), failed.load());
    last = now;
    from = to;
  }
  clients.clear();
  server.sendSignal(SIGINT);
  if (!server.wait(60s)) fmt::print(stderr, "the server did not stop in time\n");
  if (failed > 0) fmt::print(stderr, "the server's output:\n{}\n", server.output());
  // The disk's flush time drifts over a long run: the bare rate again after
  // the load, and the ratio against the mean of both.
  const double bareAfter = bareRate(s.bareSeconds);
  fmt::print("bare after the load: {:.0f} writes/s\n", bareAfter);
  const double bareMean = (bare + bareAfter) / 2;
  const double elapsed = std::chrono::duration<double>(end - start).count();
  const double mean = elapsed > 0 ? double(done.load()) / elapsed : 0;
  fmt::print(
      "logins: {:.0f}/s on average ({} in {:.1f} s) = {:.2f} of the bare stored-write rate ({:.0f}/s); {} refused, {} "
      "failed\n",
      mean, done.load(), elapsed, mean / bareMean, bareMean, refused.load(), failed.load());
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
    else if (flag == "--logins") s.logins = v;
    else if (flag == "--seconds") s.seconds = v;
    else if (flag == "--interval") s.interval = v;
    else if (flag == "--bare-seconds") s.bareSeconds = v;
    else {
      fmt::print(stderr, "usage: {} [--clients N] [--logins N] [--seconds N] [--interval N] [--bare-seconds N]\n",
                 argv[0]);
      return 2;
    }
  }
  if (s.clients < 1 || s.logins < 1 || s.seconds < 1 || s.interval < 1) return 2;
  return qv::run(s);
}
