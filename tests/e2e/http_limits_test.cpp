// Over-long request targets, header names and header values on the real
// executable, over HTTP and HTTPS: at the limit the request is served, just
// past it the answer is 431 and the server closes the connection by itself,
// and afterwards the process holds no more descriptors than before.
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace qv::testing {
namespace {

// The limit on a target, header name or header value.
constexpr std::size_t fieldLimit = 65533;

struct fieldCase {
  std::string what;
  std::size_t size;
  int status;
};

// A request with one field of the given size. "Connection: close" comes
// after it, so a server that stops reading at the long field never sees it
// and must close by itself.
std::string requestWith(const std::string& what, std::size_t size) {
  // A path no route serves, so a request within the limits is answered 404.
  std::string target = "/missing", name = "X-Long", value = "v";
  if (what == "target") target = "/" + std::string(size - 1, 'a');
  if (what == "header name") name = std::string(size, 'n');
  if (what == "header value") value = std::string(size, 'a');
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\nConnection: close\r\n\r\n";
}

TEST(HTTPLimits, OverLongFieldsAreAnswered431AndLeaveNoDescriptorBehind) {
  tempDir dir;
  const serverPorts ports = serverPorts::pick();
  serverProcess server(dir.path() / "run", ports.args());
  ASSERT_TRUE(server.waitListening(milliseconds(60000))) << server.output();
  ASSERT_TRUE(waitAccepting(ports.http));
  ASSERT_TRUE(waitAccepting(8443));
  // One request on each port first, so that whatever the first request
  // opens for good is in the baseline.
  for (bool tls : {false, true}) {
    auto warm = httpRequest(tls ? 8443 : ports.http, "GET", "/", tls);
    ASSERT_TRUE(warm) << warm.error().message();
  }
  const std::size_t baseline = steadyDescriptors(server.pid());

  const std::vector<fieldCase> cases = {
      {"target", fieldLimit, 404},          {"target", fieldLimit + 1, 431},   {"header name", fieldLimit, 404},
      {"header name", fieldLimit + 1, 431}, {"header value", fieldLimit, 404}, {"header value", fieldLimit + 1, 431},
      {"header value", 70000, 431},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      const std::string shown = fmt::format("{} of {} bytes over {}", c.what, c.size, tls ? "HTTPS" : "HTTP");
      auto reply = httpExchange(tls ? 8443 : ports.http, requestWith(c.what, c.size), tls);
      ASSERT_TRUE(reply) << shown << ": " << reply.error().message();
      EXPECT_EQ(reply->status, c.status) << shown;
      if (c.status == 431) {
        EXPECT_EQ(reply->body, "431 Request Header Fields Too Large\n") << shown;
      }
    }
  }
  // The same requests many times over: each refused connection is closed.
  for (int i = 0; i < 50; ++i) {
    auto reply = httpExchange(ports.http, requestWith("header value", 70000));
    ASSERT_TRUE(reply) << reply.error().message();
  }
  EXPECT_EQ(settleDescriptors(server.pid(), baseline), baseline);

  server.sendSignal(SIGINT);
  const auto ended = server.wait();
  ASSERT_TRUE(ended && ended->status) << server.output();
  EXPECT_EQ(*ended->status, 0) << server.output();
}

}  // namespace
}  // namespace qv::testing
