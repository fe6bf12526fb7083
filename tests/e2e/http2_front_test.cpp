// HTTP/2 on the real executable's HTTPS port: the route table answers alike
// over both protocols, many streams share one connection, and a stop ends
// the streams and the process cleanly.
#include "support/http2_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::testing {
namespace {

// The tests connect to this fixed port, while the login, world and HTTP ports come from
// serverPorts::pick().
constexpr int httpsPort = 8443;

// The header fields both protocols must agree on: all but those that belong
// to the moment or to one HTTP/1.1 connection.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> headers) {
  // The two requests may fall in different seconds, so equal answers can still carry different
  // dates.
  headers.erase("date");
  // HTTP/2 forbids this field, so only the HTTP/1.1 side could have it and the maps would never
  // match. The map is taken by value, so the caller's headers stay whole.
  headers.erase("connection");
  return headers;
}

class HTTP2Front : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that did not start.
    ASSERT_TRUE(server_.waitListening()) << server_.output();
    ASSERT_TRUE(waitAccepting(httpsPort));
  }
  // The order of these members matters: server_ is built from dir_ and ports_, so both must be
  // declared before it. Destruction runs the other way, so the process object goes before its
  // directory does.
  tempDir dir_;
  serverPorts ports_ = serverPorts::pick();
  serverProcess server_{dir_.path() / "run", ports_.args()};
};

TEST_F(HTTP2Front, TheRouteTableAnswersAlikeOverBothProtocols) {
  struct routeCase {
    std::string name;
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<routeCase> cases = {
      {"the server list", "GET", "/dimensions.txt", 200},
      {"the server list by POST", "POST", "/any/depth/dimensions.txt?q=1", 200},
      {"the status page", "GET", "/status", 200},
      {"the status page's HEAD", "HEAD", "/status", 200},
      {"a console page without a login", "GET", "/admin/players/12", 303},
      {"a console POST without a login", "POST", "/admin/players/12", 401},
      {"a path nobody serves", "GET", "/no/such/page", 404},
  };
  // One HTTP/2 connection carries all the cases in turn, so each answer after the first also shows
  // that the connection outlived the previous exchange.
  auto client = h2Client::connect(httpsPort);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = httpRequest(httpsPort, c.method, c.target, true);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    auto two = (*client)->exchange({h2Request{c.method, c.target, {}, {}}});
    ASSERT_TRUE(two.has_value()) << two.error().message();
    const h2Reply& r = (*two)[0];
    EXPECT_EQ(one->status, c.status);
    EXPECT_EQ(r.status, one->status);
    EXPECT_EQ(r.body, one->body);
    EXPECT_EQ(comparable(r.headers), comparable(one->headers));
  }

  // The same bytes through curl, when the machine has it.
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const auto file = dir_.path() / "curl-body";
  // The doubled braces reach curl as %{http_version}. With -o sending the body to the file,
  // standard output holds only the version, and -k accepts the server's self-signed certificate.
  const std::string command = fmt::format(
      "curl -sk --http2 -o '{}' -w '%{{http_version}}' https://127.0.0.1:{}/dimensions.txt", file.string(), httpsPort);
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char version[16] = {};
  const std::size_t n = std::fread(version, 1, sizeof version - 1, p);
  // pclose waits for curl to end, so the file is complete before it is read below; 0 means curl
  // itself exited with 0.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(version, n), "2");
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto one = httpRequest(httpsPort, "GET", "/dimensions.txt", true);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(bytes.str(), one->body);
}

TEST_F(HTTP2Front, FiveHundredStreamsOnOneConnectionAllAnswer) {
  auto one = httpRequest(httpsPort, "GET", "/dimensions.txt", true);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  const std::vector<h2Request> requests(500, h2Request{"GET", "/dimensions.txt", {}, {}});
  auto replies = h2Exchange(httpsPort, requests);
  ASSERT_TRUE(replies.has_value()) << replies.error().message();
  int answered = 0;
  // Counting good replies gives one assertion for the whole batch; a missing reply lowers the sum
  // just as a wrong status or body does.
  for (const auto& r : *replies) answered += r.status == 200 && r.body == one->body ? 1 : 0;
  EXPECT_EQ(answered, 500);
}

TEST_F(HTTP2Front, AStopAnswersOrEndsEveryStreamAndTheServerExitsZero) {
  auto client = h2Client::connect(httpsPort);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::atomic<int> rounds{0};
  std::atomic<bool> finished{false};
  // Not atomic: only the requester writes it, and the main thread reads it after the join.
  std::vector<int> statuses;
  // Requests keep going on one connection until the stop ends it (bounded).
  std::thread requester([&] {
    for (int i = 0; i < 100000; ++i) {
      auto replies = (*client)->exchange(std::vector<h2Request>(4, h2Request{"GET", "/status", {}, {}}));
      if (!replies) break;
      for (const auto& r : *replies) statuses.push_back(r.status);
      ++rounds;
    }
    // Lets the main thread stop waiting if the exchanges fail before the fifth round.
    finished = true;
  });
  while (rounds < 5 && !finished) std::this_thread::yield();
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which terminates
  // the whole test program.
  EXPECT_GE(rounds, 5);
  server_.sendSignal(SIGTERM);
  const auto ended = server_.wait();
  // The join comes before the first ASSERT for the same reason, and it makes statuses complete for
  // the loop below.
  requester.join();
  ASSERT_TRUE(ended.has_value()) << server_.output();
  ASSERT_TRUE(ended->status.has_value()) << "killed by signal " << ended->signal.value_or(0);
  EXPECT_EQ(*ended->status, 0) << server_.output();
  for (int s : statuses) EXPECT_TRUE(s == 200 || s == 503) << s;
  EXPECT_EQ(server_.output().find("Connection on port"), std::string::npos) << server_.output();
}

}  // namespace
}  // namespace qv::testing
