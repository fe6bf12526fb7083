// Hostile load on the real executable, all on 127.0.0.1: idle connections
// on the login and world ports, a storm of malformed frames and slow HTTP
// clients at once. Meanwhile a well-behaved client still logs in; after the
// clients leave the descriptors are back at their start; an interrupt still
// ends the process with status 0 and a sound database.
//
// CI runs a small form. By hand, for example:
//   QV_LOAD_CONNECTIONS=2000 QV_LOAD_STRICT=1 build/release/tests/e2e/e2e_tests --gtest_filter='Load.*'
// (QV_SERVER_BINARY names the executable; the descriptor limit must allow
// about three descriptors per connection.) QV_LOAD_STRICT=1 also requires the
// login to take under a second.
#include "database/database.hpp"
#include "database/sql.hpp"
#include "support/game_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t loadEnvSize(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

// The resident set in KiB (for the record; allocators keep freed memory).
std::size_t residentKiB(int pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// One whole login: seed, a new default character, its selection.
error logIn(int port) {
  auto c = gameClient::connect(port);
  if (!c) return c.error();
  if (error e = c->send(loginRequest(0x22))) return e;
  auto seed = c->readPacket();
  if (!seed || seed->empty()) return seed ? error("no seed") : seed.error();
  if (error e = c->send(loginRequest(0x25))) return e;
  auto reply = c->readPacket();
  if (!reply || reply->empty()) return reply ? error("no list") : reply.error();
  auto list = decodeCharacterList(*reply);
  if (!list || list->size() != 1) return list ? error("not one character") : list.error();
  if (error e = c->send(loginRequest(0x0F, be32(list->front().id)))) return e;
  auto selected = c->readPacket();
  if (!selected || selected->size() != 38) return selected ? error("no selection") : selected.error();
  return {};
}

TEST(Load, IdleConnectionsMalformedFramesAndSlowHTTPClientsLeaveTheServerUsable) {
  const std::size_t idle = loadEnvSize("QV_LOAD_CONNECTIONS", 200);
  const std::size_t storm = std::max<std::size_t>(idle / 4, 20);
  const std::size_t slow = std::max<std::size_t>(idle / 4, 20);
  const bool strict = loadEnvSize("QV_LOAD_STRICT", 0) != 0;

  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "run", ports.args());
  ASSERT_TRUE(server.waitListening(milliseconds(60000))) << server.output();
  for (int port : {ports.login, ports.world, ports.http}) ASSERT_TRUE(waitAccepting(port)) << port;
  ASSERT_FALSE(logIn(ports.login));
  const std::size_t baseline = steadyDescriptors(server.pid());
  const std::size_t rssBefore = residentKiB(server.pid());

  std::vector<tcpClient> held;
  held.reserve(2 * idle + slow);
  // Eight from each address: within what one address may hold on a port
  // before it has proven anything.
  const auto idleSource = [](std::size_t i) {
    const std::size_t address = i / 8;
    return "127.3." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1);
  };
  for (std::size_t i = 0; i < idle; ++i) {
    for (int port : {ports.login, ports.world}) {
      auto c = tcpClient::connectFrom(idleSource(i), port);
      ASSERT_TRUE(c) << i << ": " << c.error().message();
      held.push_back(std::move(*c));
    }
  }
  // Slow HTTP clients: a request header begun and never finished.
  for (std::size_t i = 0; i < slow; ++i) {
    auto c = tcpClient::connectFrom(idleSource(i), ports.http);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_FALSE(c->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    held.push_back(std::move(*c));
  }
  // The storm: frames whose length is below the minimum, and frames cut
  // short, on the login port; garbage on the world port.
  std::thread stormer([&] {
    const packetBytes tooShort = rawFrame(19, 0x22, {}, 20);
    const std::string shortText(tooShort.begin(), tooShort.end());
    for (std::size_t i = 0; i < storm; ++i) {
      if (auto c = tcpClient::connect(ports.login)) {
        // The server ends a bad length at once; a cut frame ends with the client.
        (void)c->write(i % 2 == 0 ? shortText : shortText.substr(0, 9));
        if (i % 2 == 0) (void)c->readToEnd(2000ms);
      }
      if (auto c = tcpClient::connect(ports.world)) (void)c->write(std::string(64, '\xFF'));
    }
  });

  // A well-behaved client in the middle of it all.
  const auto started = std::chrono::steady_clock::now();
  const error loggedIn = logIn(ports.login);
  const auto took = std::chrono::steady_clock::now() - started;
  stormer.join();
  EXPECT_FALSE(loggedIn) << loggedIn.message();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::fprintf(stderr, "load: %zu idle per port, %zu storm, %zu slow HTTP; login took %lld ms; %zu descriptors\n", idle,
               storm, slow, static_cast<long long>(ms), openDescriptors(server.pid()));
  if (strict) {
    EXPECT_LT(ms, 1000);
  }

  held.clear();
  EXPECT_EQ(settleDescriptors(server.pid(), baseline), baseline);
  std::fprintf(stderr, "load: resident %zu KiB before, %zu KiB after\n", rssBefore, residentKiB(server.pid()));

  server.sendSignal(SIGINT);
  const auto ended = server.wait(60000ms);
  ASSERT_TRUE(ended && ended->status) << server.output();
  EXPECT_EQ(*ended->status, 0) << server.output();

  databaseOptions o;
  o.path = (dir.path() / "run" / "data" / "world.sqlite").string();
  auto db = database::open(o);
  ASSERT_TRUE(db) << db.error().message();
  auto check = (*db)->queryValue<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check) << (check ? "no row" : check.error().message());
  EXPECT_EQ(**check, "ok");
  (void)(*db)->close();
}

}  // namespace
}  // namespace qv::testing
