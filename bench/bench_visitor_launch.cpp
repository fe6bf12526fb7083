// First joins of new browser visitors against the real executable on
// 127.0.0.1: N clients, each running back to back a launch (a new identity
// cookie and a reserved id), a world tunnel with that cookie and its join,
// until the playfield comes (the visitor's character made, equipped and
// stored on the way). Beside it, in the same run and against the same
// server, the bare default-character creation through the login path: seed
// and a list request that makes and stores a new default character.
//
//   bench_visitor_launch [--clients 16] [--seconds 20]
//
// Each client comes from its own loopback addresses (see visitorSource), so
// the per-address budgets never refuse it. The executable is
// QV_SERVER_BINARY (the build's server by default); it listens on HTTPS port
// 8443 as always, so nothing else may hold it.
#include "support/game_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/websocket_client.hpp"

#include <fmt/core.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct settings {
  int clients = 16;
  int seconds = 20;
};

std::string visitorSource() {
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t k = next++ % (254 * 256);
  return fmt::format("127.2.{}.{}", k / 254, k % 254 + 1);
}

// One default character made through the login conversation.
std::string defaultCharacter(int port) {
  auto c = testing::gameClient::connect(port, visitorSource());
  if (!c) return "connect: " + c.error().message();
  if (c->send(testing::loginRequest(0x22))) return "seed request";
  auto seed = c->readPacket();
  if (!seed || seed->empty()) return "seed reply";
  if (c->send(testing::loginRequest(0x25))) return "list request";
  auto list = c->readPacket();
  if (!list || list->empty()) return "list reply";
  auto listed = testing::decodeCharacterList(*list);
  if (!listed || listed->size() != 1) return "list form";
  c->close();
  return {};
}

// One visitor's launch and first join.
std::string visitorFirstJoin(const testing::serverPorts& ports) {
  const std::string source = visitorSource();
  const std::string raw = fmt::format(
      "POST /browser-launch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      ports.http);
  auto launched = testing::httpExchangeFrom(source, ports.http, raw);
  if (!launched || launched->status != 200) return "launch";
  static const std::regex cookieForm("qv_client=([A-Z2-7]{26});.*");
  static const std::regex lineForm("Gamebin\\.exe vazazoviz vazazoviz ([0-9]+) .*");
  std::smatch cookie, line;
  const std::string setCookie = launched->headers["set-cookie"];
  if (!std::regex_match(setCookie, cookie, cookieForm) || !std::regex_match(launched->body, line, lineForm))
    return "launch answer";
  const auto id = static_cast<std::uint32_t>(std::stoul(line[1]));
  testing::wsOptions o;
  o.path = "/browser-world";
  o.source = source;
  o.headers.emplace_back("Cookie", "qv_client=" + cookie[1].str());
  auto ws = testing::wsClient::connect(ports.http, o);
  if (!ws || !ws->open()) return "world socket";
  const std::string rest = testing::be32(0x1B) + testing::be32(id);
  const testing::packetBytes join = testing::worldFrame(1, rest, 1);
  if (ws->sendBinary(std::string(join.begin(), join.end()))) return "join";
  const std::string playfield = testing::be32(0x5F4B1A39);
  std::string bytes;
  for (int i = 0; i < 400; ++i) {
    auto m = ws->read(20s);
    if (!m || m->what != testing::wsMessage::binary) return "picture";
    bytes += m->data;
    if (bytes.find(playfield) != std::string::npos) return {};
  }
  return "picture";
}

// Runs `one` from `clients` threads for `seconds`; the rate of successes.
double rateOf(const char* what, int clients, int seconds, const std::function<std::string()>& one) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string firstFailure;
  const auto start = steady::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          const std::string failure = one();
          if (failure.empty()) {
            ++done;
          } else if (failed++ == 0) {
            std::lock_guard lock(mu);
            firstFailure = failure;
          }
        }
      });
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    stop = true;
  }
  const double elapsed = std::chrono::duration<double>(steady::now() - start).count();
  const double rate = double(done.load()) / elapsed;
  fmt::print("{}: {:.1f}/s ({} in {:.1f} s, {} failed{}{})\n", what, rate, done.load(), elapsed, failed.load(),
             firstFailure.empty() ? "" : ", first: ", firstFailure);
  return rate;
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
  fmt::print("{} clients, {} s per phase\n", s.clients, s.seconds);
  const double bare = rateOf("default characters through the login path", s.clients, s.seconds,
                             [&] { return defaultCharacter(ports.login); });
  const double visitors = rateOf("visitor first joins (launch + join + stored character)", s.clients, s.seconds,
                                 [&] { return visitorFirstJoin(ports); });
  const double bareAfter =
      rateOf("default characters again", s.clients, s.seconds, [&] { return defaultCharacter(ports.login); });
  const double bareMean = (bare + bareAfter) / 2;
  fmt::print("visitor first joins: {:.1f}/s = {:.2f} of the default-character rate ({:.1f}/s)\n", visitors,
             bareMean > 0 ? visitors / bareMean : 0, bareMean);
  server.sendSignal(SIGINT);
  if (!server.wait(60s)) fmt::print(stderr, "the server did not stop in time\n");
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
    else {
      fmt::print(stderr, "usage: {} [--clients N] [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (s.clients < 1 || s.seconds < 1) return 2;
  return qv::run(s);
}
