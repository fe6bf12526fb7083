// The console's sign-in and SQL page on the real executable: the first
// administrator from this machine or with the logged token over HTTPS,
// logins, sessions, logout and the SQL console's limits.
#include "support/http_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <fmt/core.h>

namespace qv::testing {
namespace {

// Fixed, while the plain port comes from the picked `serverPorts`; `send` chooses between the two
// with its `tls` flag.
constexpr int consoleHTTPSPort = 8443;

// One server with its own run directory. The order of the members matters: `process` is built from
// `dir` and `ports`, so it must come after them, and on destruction it goes first, while its
// directory still exists.
struct consoleServer {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  serverProcess process{dir.path() / "run", ports.args()};

  // Searches the output captured so far, so call it after `waitListening`. Without a match the
  // result is an empty string, which the tests catch by checking for 26 characters.
  std::string setupToken() const {
    std::string token;
    RE2::PartialMatch(process.output(), "one-time setup token ([A-Z2-7]{26})", &token);
    return token;
  }
  // One form POST (or GET with an empty body) from `source`.
  result<httpReply> send(std::string_view method, std::string_view target, std::string_view body,
                         std::string_view cookie = {}, const std::string& source = "127.0.0.1", bool tls = false) {
    const int port = tls ? consoleHTTPSPort : ports.http;
    std::string head =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
    if (!cookie.empty()) head += fmt::format("Cookie: qv_admin={}\r\n", cookie);
    // A POST with an empty body, such as the logout, still sends Content-Length: 0. A GET gets no
    // length, so its body must stay empty.
    if (method == "POST") {
      head += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
    }
    // The extra line break ends the headers. The timeout must also outlast the endless query of
    // the SQL check, which is answered once the server has stopped it.
    return httpExchangeFrom(source, port, head + "\r\n" + std::string(body), tls, std::chrono::seconds(30));
  }
};

// Empty when the header is missing or holds no 26-character token. Passing that empty string on to
// `send` leaves the Cookie header out, so the request goes out without a session.
std::string sessionOf(const httpReply& r) {
  std::string token;
  const auto it = r.headers.find("set-cookie");
  if (it != r.headers.end()) RE2::PartialMatch(it->second, "^qv_admin=([A-Z2-7]{26});", &token);
  return token;
}

// Percent-encodes each byte except ASCII letters and digits: "SELECT 1;" becomes "SELECT%201%3B".
// The cast keeps the value within 0 to 255 where char is signed, so two hex digits suffice.
std::string formEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void expectSecurityHeaders(const httpReply& r) {
  EXPECT_EQ(r.headers.at("cache-control"), "no-store");
  EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.headers.at("x-frame-options"), "DENY");
  EXPECT_EQ(r.headers.at("referrer-policy"), "same-origin");
}

// The steps build on one server's state: the refused set-ups must come before the successful one,
// since they need a server that has no administrator yet. Later posts to the same address, without
// password_confirm, are logins.
TEST(ConsoleE2E, SetUpLoginSessionsAndTheSQLConsole) {
  consoleServer s;
  ASSERT_TRUE(s.process.waitListening()) << s.process.output();
  EXPECT_EQ(s.setupToken().size(), 26u) << s.process.output();

  auto r = s.send("GET", "/admin/", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers["location"], "/admin/login");
  r = s.send("GET", "/admin/login", "");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("Set up administrator"), std::string::npos);
  expectSecurityHeaders(*r);

  // Four characters, one below the minimum of five.
  r = s.send("POST", "/admin/login", "username=admin&password=abcd&password_confirm=abcd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("Use a password of at least 5 characters and at most 1024 bytes."), std::string::npos);
  r = s.send("POST", "/admin/login", "username=admin&password=secret1&password_confirm=secret2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("Passwords do not match."), std::string::npos);
  // From another address: plain HTTP is refused, HTTPS without the token too.
  r = s.send("POST", "/admin/login", "username=admin&password=secret1&password_confirm=secret1", {}, "127.0.0.2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "Use HTTPS for the console.\n");
  r = s.send("POST", "/admin/login", "username=admin&password=secret1&password_confirm=secret1", {}, "127.0.0.2", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 403);
  expectSecurityHeaders(*r);

  r = s.send("POST", "/admin/login", "username=admin&password=secret1&password_confirm=secret1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 303) << r->body;
  EXPECT_EQ(r->headers["location"], "/admin");
  // 43200 seconds are 12 hours. Over plain HTTP the cookie carries no Secure attribute; the HTTPS
  // test below expects one.
  EXPECT_TRUE(RE2::FullMatch(r->headers["set-cookie"],
                             "qv_admin=[A-Z2-7]{26}; Path=/admin; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << r->headers["set-cookie"];
  const std::string session = sessionOf(*r);

  // Wrong password and unknown name: the same page.
  auto wrong = s.send("POST", "/admin/login", "username=admin&password=wrong");
  auto unknown = s.send("POST", "/admin/login", "username=nobody&password=wrong");
  ASSERT_TRUE(wrong && unknown);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(unknown->status, 401);
  EXPECT_NE(wrong->body.find("Incorrect username or password"), std::string::npos);
  // Names differing in case are one name.
  r = s.send("POST", "/admin/admins/new", "username=ADMIN&password=secret2", session);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  // Without a session this POST gets a 401, not the redirect to the login page that a GET gets.
  r = s.send("POST", "/admin/players/1", "", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "Administrator login required\n");

  // The SQL console.
  r = s.send("POST", "/admin/sql", "query=" + formEscape("SELECT 1 AS first; SELECT 2 AS second;"), session);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Of several statements the page shows the result of the last: the column "second" is there,
  // "first" is not.
  EXPECT_NE(r->body.find("<th>second</th>"), std::string::npos);
  EXPECT_EQ(r->body.find("<th>first</th>"), std::string::npos);
  // The recursion has no end condition, so a reply can come only if the server breaks the query
  // off.
  r = s.send("POST", "/admin/sql",
             "query=" + formEscape("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                   "SELECT count(*) FROM n;"),
             session);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find("query stopped"), std::string::npos);
  // "query=" and 65531 characters make a body of 65537 bytes, one more than 64 KiB.
  r = s.send("POST", "/admin/sql", "query=" + std::string(65531, 'x'), session);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Query is too large\n");

  // Logged out, the cookie opens nothing.
  r = s.send("POST", "/admin/logout", "", session);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  // Sends the old cookie again on purpose: the session must have ended on the server, not just in
  // the browser.
  r = s.send("GET", "/admin/admins", "", session);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
}

TEST(ConsoleE2E, TheLoggedTokenSetsUpTheFirstAdministratorOverHTTPS) {
  consoleServer s;
  ASSERT_TRUE(s.process.waitListening()) << s.process.output();
  const std::string token = s.setupToken();
  ASSERT_EQ(token.size(), 26u) << s.process.output();
  const std::string form = "username=admin&password=secret1&password_confirm=secret1";
  // First without the token, to show that HTTPS alone is not enough and that the token makes the
  // difference in the next request.
  auto r = s.send("POST", "/admin/login", form, {}, "127.0.0.2", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 403);
  // The token can go into the form unescaped, as it consists of capital letters and digits.
  r = s.send("POST", "/admin/login", form + "&setup_token=" + token, {}, "127.0.0.2", true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 303) << r->body;
  EXPECT_TRUE(RE2::FullMatch(r->headers["set-cookie"],
                             "qv_admin=[A-Z2-7]{26}; Path=/admin; Max-Age=43200; HttpOnly; SameSite=Strict; Secure"))
      << r->headers["set-cookie"];
  const std::string session = sessionOf(*r);
  r = s.send("GET", "/admin/admins", "", session, "127.0.0.2", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<td>admin</td>"), std::string::npos);
}

}  // namespace
}  // namespace qv::testing
