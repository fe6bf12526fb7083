// Start-up and stop of the whole process: the command line, the files a
// first start makes, the listening line, signals and the exit statuses.
#include "database/sql.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/ranges.h>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct refusal {
  std::vector<std::string> args;
  std::string message;
};

const std::string maxPlayersMessage = "max-players must be nonnegative";
const std::string baseURLMessage =
    "base-url must be an absolute URL path ending in / without query, fragment, or escapes";
const std::string portMessage = "ports must be between 1 and 65535";
const std::string chatMessage = "the port immediately after the world port must be available for chat";

TEST(Startup, RefusedOptionValuesExitOneWithTheMessageAndMakeNoLogs) {
  const std::vector<refusal> cases = {
      {{"-max-players=-1"}, maxPlayersMessage},
      // The first failing check wins.
      {{"-max-players=-1", "-base-url=x"}, maxPlayersMessage},
      {{"-base-url="}, baseURLMessage},
      {{"-base-url=admin/"}, baseURLMessage},
      {{"-base-url=/admin"}, baseURLMessage},
      {{"-base-url=/a//b/"}, baseURLMessage},
      {{"-base-url=//"}, baseURLMessage},
      {{"-base-url=/./"}, baseURLMessage},
      {{"-base-url=/a/../"}, baseURLMessage},
      {{"-base-url=/a?b/"}, baseURLMessage},
      {{"-base-url=/a#b/"}, baseURLMessage},
      {{"-base-url=/a%20b/"}, baseURLMessage},
      {{"-base-url=/a\\b/"}, baseURLMessage},
      {{"-base-url=x", "-login-port=0"}, baseURLMessage},
      {{"-login-port=0"}, portMessage},
      {{"-world-port=65536"}, portMessage},
      {{"-http-port=0"}, portMessage},
      {{"-world-port=65535"}, chatMessage},
      {{"-world-port=8442"}, chatMessage},
      {{"-world-port=9000", "-login-port=9001"}, chatMessage},
      {{"-world-port=9000", "-http-port=9001"}, chatMessage},
  };
  for (const auto& c : cases) {
    tempDir dir;
    const fs::path run = dir.path() / "run";
    const runResult r = runServerToEnd(run, c.args);
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_TRUE(r.exit.status.has_value()) << shown;
    EXPECT_EQ(*r.exit.status, 1) << shown;
    const auto out = lines(r.output);
    ASSERT_EQ(out.size(), 1u) << shown << "\n" << r.output;
    EXPECT_EQ(logMessage(out[0]), c.message) << shown;
    EXPECT_FALSE(fs::exists(run / "logs")) << shown;
    EXPECT_FALSE(fs::exists(run / "data")) << shown;
  }
}

TEST(Startup, ParserRejectionsExitTwoWithTheUsageAndHelpExitsZero) {
  struct parserCase {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  };
  const std::vector<parserCase> cases = {
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"-world-port=abc"}, 2, "invalid value \"abc\" for flag -world-port: parse error"},
      {{"--login-port"}, 2, "flag needs an argument: -login-port"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    tempDir dir;
    const fs::path run = dir.path() / "run";
    const runResult r = runServerToEnd(run, c.args);
    ASSERT_TRUE(r.exit.status.has_value()) << c.args[0];
    EXPECT_EQ(*r.exit.status, c.status) << c.args[0];
    if (!c.complaint.empty()) {
      EXPECT_TRUE(r.output.starts_with(c.complaint + "\n")) << r.output;
    }
    EXPECT_NE(r.output.find("Usage of "), std::string::npos) << r.output;
    for (const char* help :
         {"login port", "world port", "HTTP and admin port", "URL path prefix (must start and end with /)",
          "maximum connected players (0 means unlimited)",
          "write packet, movement and HTTP traces to logs/server.log"}) {
      EXPECT_NE(r.output.find(help), std::string::npos) << help;
    }
    EXPECT_FALSE(fs::exists(run / "logs"));
  }
}

TEST(Startup, FirstStartServesAndAnOrderlyStopEndsWithStatusZero) {
  tempDir dir;
  const fs::path run = dir.path() / "run";
  const serverPorts ports = serverPorts::pick();
  serverProcess server(run, ports.args());
  ASSERT_TRUE(server.waitListening()) << server.output();

  // The listening line, exactly.
  const std::string listening = fmt::format(
      "Listening on all interfaces: HTTPS 8443, HTTP {}, login {}, world {}; administration: http://127.0.0.1:{}/admin",
      ports.http, ports.login, ports.world, ports.http);
  bool found = false;
  for (const auto& l : lines(server.output())) found = found || logMessage(l) == listening;
  EXPECT_TRUE(found) << server.output();

  // The line comes as the services start; each listens soon after.
  for (int port : {ports.http, 8443, ports.world, ports.world + 1, ports.login}) {
    ASSERT_TRUE(waitAccepting(port)) << port;
  }

  // What a first start makes, with its modes.
  EXPECT_EQ(modeOf(run / "logs"), 0755u);
  EXPECT_EQ(modeOf(run / "logs" / "server.log"), 0644u);
  EXPECT_EQ(modeOf(run / "data" / "https" / "cert.pem"), 0644u);
  EXPECT_EQ(modeOf(run / "data" / "https" / "key.pem"), 0600u);

  // Both HTTP ports serve the route tables.
  auto reply = httpGet(ports.http, "/anything");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "404 page not found\n");
  auto secure = httpsGet(8443, "/anything");
  ASSERT_TRUE(secure.has_value()) << secure.error().message();
  EXPECT_EQ(secure->status, 404);

  // Connections held open on the world, chat and login ports.
  std::vector<tcpClient> held;
  for (int port : {ports.world, ports.world + 1, ports.login}) {
    auto c = tcpClient::connect(port);
    ASSERT_TRUE(c.has_value()) << port << ": " << c.error().message();
    ASSERT_FALSE(c->write("hello"));
    held.push_back(std::move(*c));
  }

  // Two interrupts in a row: the second one arrives while the first one's
  // stop runs and must not cut it short.
  server.sendSignal(SIGINT);
  server.sendSignal(SIGINT);
  const auto ended = server.wait();
  ASSERT_TRUE(ended.has_value()) << server.output();
  EXPECT_FALSE(ended->signal.has_value()) << "killed by signal " << ended->signal.value_or(0);
  ASSERT_TRUE(ended->status.has_value());
  EXPECT_EQ(*ended->status, 0) << server.output();

  // The stop closed every held connection.
  for (auto& c : held) {
    auto rest = c.readToEnd();
    EXPECT_TRUE(rest.has_value()) << rest.error().message();
  }

  const std::string log = server.logFile();
  int shuttingDown = 0;
  for (const auto& l : lines(log)) shuttingDown += logMessage(l) == "Server shutting down" ? 1 : 0;
  EXPECT_EQ(shuttingDown, 1) << log;
  EXPECT_EQ(log.find("Connection on port"), std::string::npos) << log;
  // The file holds the same lines as the console.
  EXPECT_EQ(log, server.output());
}

TEST(Startup, SecondStartKeepsTheCertificatePair) {
  tempDir dir;
  const fs::path run = dir.path() / "run";
  std::string cert, key;
  for (int round = 0; round < 2; ++round) {
    const serverPorts ports = serverPorts::pick();
    serverProcess server(run, ports.args());
    ASSERT_TRUE(server.waitListening()) << server.output();
    server.sendSignal(SIGTERM);
    const auto ended = server.wait();
    ASSERT_TRUE(ended && ended->status) << server.output();
    EXPECT_EQ(*ended->status, 0);
    std::ifstream c(run / "data/https/cert.pem"), k(run / "data/https/key.pem");
    std::string certNow((std::istreambuf_iterator<char>(c)), {}), keyNow((std::istreambuf_iterator<char>(k)), {});
    if (round == 0) {
      cert = certNow;
      key = keyNow;
      EXPECT_FALSE(cert.empty());
    } else {
      EXPECT_EQ(certNow, cert);
      EXPECT_EQ(keyNow, key);
    }
  }
}

// An interrupt while the stored world is read: the server takes it at the
// start's next safe point (or, once up, as its usual stop), and one is enough
// whatever the server had reached, also when it was started with interrupts
// ignored. The interrupt goes once the database is open, so the read is under
// way or done: every check holds at any moment after that.
TEST(Startup, AnInterruptDuringTheStartUpReadStopsTheServerWithStatusZero) {
  tempDir dir;
  const fs::path stored = dir.path() / "stored";
  constexpr int players = 4000;
  const fs::path generator = fs::path(serverProcess::binary()).parent_path() / "tools" / "qv_generate_world";
  ASSERT_EQ(std::system(fmt::format("'{}' '{}' {} {} {} >/dev/null", generator.string(), stored.string(), players,
                                    players * 10, players * 2)
                            .c_str()),
            0);
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started with interrupts ignored" : "started with interrupts as usual");
    const fs::path run = dir.path() / (ignored ? "ignored" : "usual");
    const fs::path worldFile = run / "data" / "world.sqlite";
    fs::create_directories(run);
    fs::copy(stored / "data", run / "data", fs::copy_options::recursive);
    serverProcess server(run, serverPorts::pick().args(), 0, ignored);
    ASSERT_TRUE(server.waitForOpenFile(worldFile)) << server.output();
    server.sendSignal(SIGINT);
    const auto ended = server.wait();
    ASSERT_TRUE(ended.has_value()) << "still running after one interrupt\n" << server.output();
    EXPECT_FALSE(ended->signal.has_value()) << "killed by signal " << ended->signal.value_or(0);
    ASSERT_TRUE(ended->status.has_value());
    EXPECT_EQ(*ended->status, 0) << server.output();
    int shuttingDown = 0;
    for (const auto& l : lines(server.logFile())) shuttingDown += logMessage(l) == "Server shutting down" ? 1 : 0;
    EXPECT_EQ(shuttingDown, 1) << server.output();

    // Nothing half-written: the file is whole and every stored player is in it.
    databaseOptions o;
    o.path = worldFile.string();
    auto db = database::open(o);
    ASSERT_TRUE(db) << db.error().message();
    auto check = (*db)->queryValue<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->value_or(""), "ok");
    auto count = (*db)->queryValue<std::int64_t>("SELECT count(*) FROM players");
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(count->value_or(-1), players);
    EXPECT_FALSE((*db)->close());
  }
}

TEST(Startup, ALoginPortEqualToTheHTTPPortStopsWithStatusOne) {
  tempDir dir;
  const fs::path run = dir.path() / "run";
  serverPorts ports = serverPorts::pick();
  ports.login = ports.http;
  serverProcess server(run, ports.args());
  const auto ended = server.wait();
  ASSERT_TRUE(ended.has_value()) << server.output();
  ASSERT_TRUE(ended->status.has_value());
  EXPECT_EQ(*ended->status, 1);
  const auto logLines = lines(server.logFile());
  ASSERT_FALSE(logLines.empty());
  const std::string last = logMessage(logLines.back());
  // Which step fails depends on timing: two listeners that both allow address reuse may both bind
  // the port while neither listens yet, and then the second one's listen is refused instead.
  const bool bindRefused = last.find(fmt::format("listen tcp :{}: bind: ", ports.http)) != std::string::npos;
  const bool listenRefused = last.find(fmt::format("listen tcp :{}: listen: ", ports.http)) != std::string::npos;
  EXPECT_TRUE(bindRefused || listenRefused) << last;
}

}  // namespace
}  // namespace qv::testing
