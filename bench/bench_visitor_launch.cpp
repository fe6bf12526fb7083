// First joins of new browser visitors against the real executable on
// 127.0.0.1: N clients, each running back to back a launch (a new identity
// cookie and a reserved id), a world tunnel with that cookie and its join,
// until the playfield comes (the visitor's character made, equipped and
// stored on the way). Beside it, in the same run and against the same
// server, the bare default-character creation through the login path: seed
// and a list request that makes and stores a new default character.
//
// Every launch and every default character is a character without a
// password, of which the server makes passwordlessCharacterBurst at once and
// then about one a second: so each phase asks for a third of the burst
// (--per-phase) and ends when those are done, or after --seconds. A refusal
// (a login connection closed with no list, a launch answered 503) is counted
// apart, never as a success.
//
//   bench_visitor_launch [--clients 16] [--per-phase N] [--seconds 20]
//   bench_visitor_launch --budgets 1 [--seconds 20]
//   bench_visitor_launch --newcomers 30 [--minutes 11] [--site-allowance 127.88.0.1/32=10]
//
// Each source address is in a loopback /24 and /16 of its own (see
// visitorSource), so the per-network budgets never refuse it. The executable
// is QV_SERVER_BINARY (the build's server by default); it listens on HTTPS
// port 8443 as always, so nothing else may hold it.
//
// With --budgets, in a network of its own where 2001:db8::/32 and
// 2001:db9::/32 reach the loopback, the budgets of new characters from
// outside, each case against a fresh server: default characters asked for
// during --seconds from one IPv6 /32 (a /64 of each of 400 /48s in turn), one
// /48 and one /24; then 400 IPv4 /24s (two in each of 200 /16s) asking every
// 0.5 s and, once the server is at its ceiling, 8 browsers from /24s of other
// /16s launching a visitor, up to 5 tries each.
//
// With --newcomers N, N newcomers behind one IPv4 address (a cafe, a
// school) each launch a visitor every 30 s until one comes, for --minutes;
// one more among them (a second after the others) creates a named character
// from a fresh browser every 30 s until it is made.
#include "database/passwordless_pace.hpp"
#include "support/game_client.hpp"
#include "support/http_client.hpp"
#include "support/private_network.hpp"
#include "support/server_process.hpp"
#include "support/websocket_client.hpp"

#include <fmt/core.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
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
  long perPhase = passwordlessCharacterBurst / 3;
  int seconds = 20;
  bool budgets = false;
  int newcomers = 0;
  int minutes = 11;
  std::string siteAllowance;  // the server's -site-allowance
};

// The server gives each address, and each /24 and /16 around it, a small
// budget of new characters: each source is a /24 of its own in 127.0.0.0/8
// (every address of it is the loopback), consecutive ones in other /16s.
std::string visitorSource() {
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t k = next++ % (255 * 256);
  return fmt::format("127.{}.{}.1", k % 255 + 1, k / 255);
}

struct outcome {
  std::string failure;   // the first failing step, or nothing
  bool refused = false;  // the server's refusal of a new character
};

// One default character made through the login conversation.
outcome defaultCharacter(int port, const std::string& source = visitorSource()) {
  auto c = testing::gameClient::connect(port, source);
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
  c->close();
  return {};
}

// A list request alone, as a flood sends it: true when a character came.
outcome listRequest(int port, const std::string& source) {
  auto c = testing::gameClient::connect(port, source);
  if (!c) return {"connect: " + c.error().message()};
  if (c->send(testing::loginRequest(0x25))) return {"list request"};
  auto list = c->readPacket();
  if (list && list->empty()) return {"list refused", true};
  if (!list) return {"list reply"};
  return {};
}

result<testing::httpReply> launchFrom(const testing::serverPorts& ports, const std::string& source) {
  const std::string raw = fmt::format(
      "POST /browser-launch HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      ports.http);
  return testing::httpExchangeFrom(source, ports.http, raw);
}

// One visitor's launch and first join.
outcome visitorFirstJoin(const testing::serverPorts& ports) {
  const std::string source = visitorSource();
  auto launched = launchFrom(ports, source);
  if (launched && launched->status == 503) return {"launch refused", true};
  if (!launched || launched->status != 200) return {"launch"};
  static const std::regex cookieForm("qv_client=([A-Z2-7]{26});.*");
  static const std::regex lineForm("Gamebin\\.exe vazazoviz vazazoviz ([0-9]+) .*");
  std::smatch cookie, line;
  const std::string setCookie = launched->headers["set-cookie"];
  if (!std::regex_match(setCookie, cookie, cookieForm) || !std::regex_match(launched->body, line, lineForm))
    return {"launch answer"};
  const auto id = static_cast<std::uint32_t>(std::stoul(line[1]));
  testing::wsOptions o;
  o.path = "/browser-world";
  o.source = source;
  o.headers.emplace_back("Cookie", "qv_client=" + cookie[1].str());
  auto ws = testing::wsClient::connect(ports.http, o);
  if (!ws || !ws->open()) return {"world socket"};
  const std::string rest = testing::be32(0x1B) + testing::be32(id);
  const testing::packetBytes join = testing::worldFrame(1, rest, 1);
  if (ws->sendBinary(std::string(join.begin(), join.end()))) return {"join"};
  const std::string playfield = testing::be32(0x5F4B1A39);
  std::string bytes;
  for (int i = 0; i < 400; ++i) {
    auto m = ws->read(20s);
    if (!m || m->what != testing::wsMessage::binary) return {"picture"};
    bytes += m->data;
    if (bytes.find(playfield) != std::string::npos) return {};
  }
  return {"picture"};
}

// Runs `one` from `clients` threads `count` times, or for `seconds`; the rate
// of successes over the time until the last one ended.
double rateOf(const char* what, int clients, long count, int seconds, const std::function<outcome()>& one) {
  std::atomic<long> claimed{0}, done{0}, refused{0}, failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable allDone;
  int running = clients;
  std::string firstFailure;
  const auto start = steady::now();
  auto end = start;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed) && claimed++ < count) {
          const outcome o = one();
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
    std::unique_lock lock(mu);
    const auto idle = [&] { return running == 0; };
    if (!allDone.wait_until(lock, start + std::chrono::seconds(seconds), idle)) {
      // Out of time: those under way finish and count.
      stop = true;
      allDone.wait(lock, idle);
    }
  }
  const double elapsed = std::chrono::duration<double>(end - start).count();
  const double rate = elapsed > 0 ? double(done.load()) / elapsed : 0;
  fmt::print("{}: {:.1f}/s ({} in {:.1f} s, {} refused, {} failed{}{})\n", what, rate, done.load(), elapsed,
             refused.load(), failed.load(), firstFailure.empty() ? "" : ", first: ", firstFailure);
  return rate;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// `extra`: options after the ports.
std::vector<std::string> withOptions(std::vector<std::string> args, const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct freshServer {
  explicit freshServer(const std::vector<std::string>& extra = {})
      : process{dir.path() / "run", withOptions(ports.args(), extra)} {}
  testing::tempDir dir;
  testing::serverPorts ports = testing::serverPorts::pick();
  testing::serverProcess process;
  bool started() {
    if (process.waitListening(60s)) return true;
    fmt::print(stderr, "the server did not start:\n{}\n", process.output());
    return false;
  }
  ~freshServer() {
    process.sendSignal(SIGINT);
    (void)process.wait(60s);
  }
};

// Default characters asked for from `sources` (in turn) by `clients`
// threads during `seconds`: how many were stored.
long storedFrom(const char* what, int clients, int seconds, const std::function<std::string(long)>& sources) {
  freshServer server;
  if (!server.started()) return -1;
  std::atomic<long> next{0}, stored{0}, refused{0}, failed{0};
  const auto end = steady::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        while (steady::now() < end) {
          const outcome o = listRequest(server.ports.login, sources(next++));
          ++(o.refused ? refused : o.failure.empty() ? stored : failed);
        }
      });
  }
  fmt::print("{}: {} stored in {} s, {} refused, {} failed (load {})\n", what, stored.load(), seconds, refused.load(),
             failed.load(), loadAverage());
  return stored.load();
}

int runBudgets(const settings& s) {
  if (!testing::enterPrivateNetwork() ||
      std::system("ip -6 route add local 2001:db8::/32 dev lo && ip -6 route add local 2001:db9::/32 dev lo") != 0) {
    fmt::print(stderr, "no private network with the IPv6 prefixes on the loopback\n");
    return 1;
  }
  const long slash32 = storedFrom("one IPv6 /32, 400 /48s", s.clients, s.seconds, [](long n) {
    return fmt::format("2001:db8:{:x}:{:x}::1", n % 400 + 1, n / 400 % 65536);
  });
  const long slash48 = storedFrom("one IPv6 /48", s.clients, s.seconds,
                                  [](long n) { return fmt::format("2001:db9:1:{:x}::1", n % 65536); });
  const long slash24 =
      storedFrom("one IPv4 /24", s.clients, s.seconds, [](long n) { return fmt::format("127.77.0.{}", n % 250 + 1); });

  // The flood: 400 /24s, each asking every half second.
  freshServer server;
  if (!server.started()) return 1;
  std::atomic<bool> stop{false};
  std::atomic<long> stored{0}, refused{0};
  constexpr int sources = 400, threads = 40;
  {
    std::vector<std::jthread> flood;
    for (int t = 0; t < threads; ++t)
      flood.emplace_back([&, t] {
        auto tick = steady::now();
        while (!stop.load()) {
          for (int i = t; i < sources && !stop.load(); i += threads) {
            const outcome o = listRequest(server.ports.login, fmt::format("127.{}.{}.1", 1 + i % 200, 1 + i / 200));
            if (o.refused) ++refused;
            else if (o.failure.empty()) ++stored;
          }
          tick += 500ms;
          std::this_thread::sleep_until(tick);
        }
      });
    // At the ceiling once the flood is refused; then the browsers.
    const auto began = steady::now();
    while (refused.load() < 100 && steady::now() - began < 120s) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);
    fmt::print("400 /24s: {} stored, {} refused in the first {:.1f} s (load {})\n", stored.load(), refused.load(),
               std::chrono::duration<double>(steady::now() - began).count(), loadAverage());
    int within = 0;
    for (int b = 0; b < 8; ++b) {
      int tries = 0;
      bool got = false;
      while (!got && tries < 5) {
        if (tries > 0) std::this_thread::sleep_for(500ms);
        ++tries;
        auto r = launchFrom(server.ports, fmt::format("127.{}.{}.1", 230 + b, 7));
        got = r && r->status == 200;
      }
      within += got ? 1 : 0;
      fmt::print("  browser {} from 127.{}.7.0/24: {} after {} tries\n", b + 1, 230 + b, got ? "a visitor" : "refused",
                 tries);
    }
    // The flood goes on for the rest of --seconds.
    std::this_thread::sleep_until(began + std::chrono::seconds(s.seconds));
    fmt::print("400 /24s: {} stored, {} refused in {:.1f} s; {} of 8 new browsers got a visitor within 5 tries\n",
               stored.load(), refused.load(), std::chrono::duration<double>(steady::now() - began).count(), within);
    stop = true;
  }
  fmt::print("budgets: /32 {} (aim <= 400), /48 {} and /24 {} (aim <= 150), (load {})\n", slash32, slash48, slash24,
             loadAverage());
  return 0;
}

int runNewcomers(const settings& s) {
  std::vector<std::string> extra;
  if (!s.siteAllowance.empty()) extra.push_back("-site-allowance=" + s.siteAllowance);
  freshServer server(extra);
  if (!server.started()) return 1;
  const std::string address = "127.88.0.1";
  const auto began = steady::now();
  const auto end = began + std::chrono::minutes(s.minutes);
  std::mutex mu;
  std::vector<double> inAt;  // minutes after the start
  std::vector<int> neverTries;
  std::string refusal;
  double namedAt = -1;
  int namedTries = 0;
  std::string namedRefusal;
  const auto minutesSince = [&] { return std::chrono::duration<double>(steady::now() - began).count() / 60; };
  {
    std::vector<std::jthread> people;
    for (int n = 0; n < s.newcomers; ++n)
      people.emplace_back([&] {
        int tries = 0;
        for (auto next = began; steady::now() < end; next += 30s) {
          std::this_thread::sleep_until(next);
          ++tries;
          auto r = launchFrom(server.ports, address);
          std::lock_guard lock(mu);
          if (r && r->status == 200) {
            inAt.push_back(minutesSince());
            return;
          }
          if (r && refusal.empty()) refusal = r->body;
        }
        std::lock_guard lock(mu);
        neverTries.push_back(tries);
      });
    people.emplace_back([&] {
      const std::string body = "name=Newcomer&password=secret1&head_mesh=40001&profession=1&side=2&build=1&height=100";
      const std::string raw = fmt::format(
          "POST /browser-account/create HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n{}",
          server.ports.http, body.size(), body);
      for (auto next = began + 1s; steady::now() < end; next += 30s) {
        std::this_thread::sleep_until(next);
        ++namedTries;
        auto r = testing::httpExchangeFrom(address, server.ports.http, raw, false, 60s);
        if (r && r->status == 204) {
          namedAt = minutesSince();
          return;
        }
        if (r && namedRefusal.empty()) namedRefusal = r->body;
      }
    });
  }
  std::sort(inAt.begin(), inAt.end());
  std::string times;
  for (const double t : inAt) times += fmt::format("{}{:.1f}", times.empty() ? "" : " ", t);
  if (!extra.empty()) fmt::print("{}\n", extra.front());
  fmt::print(
      "{} newcomers behind {} over {} min, each every 30 s: {} got a visitor (minutes: {}), {} never ({} tries "
      "each at most)\n  refusal: {}",
      s.newcomers, address, s.minutes, inAt.size(), times, neverTries.size(),
      neverTries.empty() ? 0 : *std::max_element(neverTries.begin(), neverTries.end()), refusal);
  fmt::print("named creation among them: {} after {} tries{}\n  first refusal: {}(load {})\n",
             namedAt < 0 ? "never made" : fmt::format("made at {:.1f} min", namedAt), namedTries, namedAt < 0 ? "" : "",
             namedRefusal, loadAverage());
  return 0;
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
  fmt::print("{} clients, {} per phase (the server's burst of characters without a password: {}), at most {} s each\n",
             s.clients, s.perPhase, passwordlessCharacterBurst, s.seconds);
  const double bare = rateOf("default characters through the login path", s.clients, s.perPhase, s.seconds,
                             [&] { return defaultCharacter(ports.login); });
  const double visitors = rateOf("visitor first joins (launch + join + stored character)", s.clients, s.perPhase,
                                 s.seconds, [&] { return visitorFirstJoin(ports); });
  const double bareAfter = rateOf("default characters again", s.clients, s.perPhase, s.seconds,
                                  [&] { return defaultCharacter(ports.login); });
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
    else if (flag == "--per-phase") s.perPhase = v;
    else if (flag == "--seconds") s.seconds = v;
    else if (flag == "--budgets") s.budgets = v != 0;
    else if (flag == "--newcomers") s.newcomers = v;
    else if (flag == "--minutes") s.minutes = v;
    else if (flag == "--site-allowance") s.siteAllowance = argv[i + 1];
    else {
      fmt::print(stderr,
                 "usage: {} [--clients N] [--per-phase N] [--seconds N] [--budgets 1] [--newcomers N "
                 "[--minutes M]]\n",
                 argv[0]);
      return 2;
    }
  }
  if (s.clients < 1 || s.perPhase < 1 || s.seconds < 1) return 2;
  if (s.newcomers > 0) {
    if (const char* b = std::getenv("QV_SERVER_BINARY"); !b || !*b) ::setenv("QV_SERVER_BINARY", QV_SERVER_BUILT, 1);
    if (!qv::testing::enterPrivateNetwork()) {
      fmt::print(stderr, "no private network\n");
      return 1;
    }
    return qv::runNewcomers(s);
  }
  if (s.budgets) {
    if (const char* b = std::getenv("QV_SERVER_BINARY"); !b || !*b) ::setenv("QV_SERVER_BINARY", QV_SERVER_BUILT, 1);
    return qv::runBudgets(s);
  }
  return qv::run(s);
}
