// Sign-in: the first administrator's set-up and who may do it, logins,
// sessions and their cookie, logout, and the console's security headers.
#include "console/console_auth.hpp"
#include "console/html_writer.hpp"
#include "database/admin_accounts.hpp"
#include "web/admin_gate.hpp"

#include "console_fixture.hpp"

#include <re2/re2.h>

namespace qv {
namespace {

using Console = consoleTest;

// Covers the way into the console, from the first administrator's set-up through login to the end
// of a session. While no administrator exists, the login address serves the set-up form; the first
// successful set-up turns it into the login form. Requests from this machine need no token, others
// need HTTPS and the token drawn at start. A successful post answers with the session cookie,
// which later requests send back, and the tests move a clock of their own to reach its expiry.
TEST_F(Console, TheFirstAdministratorIsSetUpFromThisMachine) {
  start();
  // The token is drawn even though a set-up from this machine never asks for it.
  EXPECT_FALSE(setupToken().empty()) << startLog;
  auto res = get("/admin/");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/admin/login");
  res = get("/admin/login");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<title>Set up administrator - DU Zurar</title>"));
  EXPECT_TRUE(contains(res.body, "name='password_confirm'"));
  EXPECT_FALSE(contains(res.body, "setup_token"));  // not asked of this machine
  EXPECT_FALSE(contains(res.body, "<nav"));

  struct refusal {
    std::string body;
    int status;
    std::string text;
  };
  // Each body fails at a different check. "+++" decodes to three blanks, which trim to an empty
  // name; 1025 bytes is one over the limit and gets the general message, not the one about length;
  // "%zz" is no valid percent escape, so the form itself cannot be read.
  const std::vector<refusal> refusals = {
      {"username=root&password=abcd&password_confirm=abcd", 400,
       "Use a password of at least 5 characters and at most 1024 bytes."},
      {"username=root&password=abcde&password_confirm=abcdf", 400, "Passwords do not match."},
      {"username=+++&password=abcde&password_confirm=abcde", 400, "Invalid username or password"},
      {"username=root&password=" + std::string(1025, 'x'), 400, "Invalid username or password"},
      {"username=%zz", 400, "Invalid login form"},
  };
  for (const auto& r : refusals) {
    res = post("/admin/login", r.body);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_TRUE(contains(res.body, "<p class='error' role='alert'>" + htmlEscape(r.text) + "</p>")) << res.body;
    // A refusal must bring the set-up form back, not the login form, since there is still no
    // administrator.
    EXPECT_TRUE(contains(res.body, "Set up administrator"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM admin_users"), 0);

  // Five two-byte characters make a password; the name is stored trimmed.
  res =
      post("/admin/login",
           "username=++root++&password=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9&password_confirm=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header("Location"), "/admin");
  // The token is 26 characters of the base32 alphabet, 130 bits at five bits each. Max-Age 43200
  // is twelve hours in seconds. Secure is missing because this request came over plain HTTP.
  EXPECT_TRUE(RE2::FullMatch(std::string(res.header("Set-Cookie")),
                             "qv_admin=[A-Z2-7]{26}; Path=/admin; Max-Age=43200; HttpOnly; SameSite=Strict"))
      << res.header("Set-Cookie");
  // The row was made from " root " and is found as ROOT, so the stored name has no blanks and the
  // comparison ignores case.
  EXPECT_EQ(count("SELECT count(*) FROM admin_users WHERE username = 'ROOT'"), 1);
  res = get("/admin/admins", sessionOf(res));
  EXPECT_EQ(res.status, 200);
  // Set up once: the page is the login page from now on.
  res = get("/admin/login");
  EXPECT_TRUE(contains(res.body, "Administrator login"));
  EXPECT_FALSE(contains(res.body, "password_confirm"));
}

TEST_F(Console, FromAnotherMachineSetUpNeedsHTTPSAndTheLoggedToken) {
  start();
  const std::string body = "username=root&password=secret1&password_confirm=secret1";
  const std::string token = setupToken();
  ASSERT_EQ(token.size(), 26u) << startLog;
  struct attempt {
    consoleRequest request;
    int status;
    std::string text;
  };
  const std::string refused = std::string(setupRefusedText) + "\n";
  const std::vector<attempt> attempts = {
      {{.method = "POST", .target = "/admin/login", .body = body, .from = "192.0.2.9"},
       403,
       "Use HTTPS for the console.\n"},
      {{.method = "POST", .target = "/admin/login", .body = body + "&setup_token=" + token, .from = "192.0.2.9"},
       403,
       "Use HTTPS for the console.\n"},
      {{.method = "GET", .target = "/admin/login", .from = "192.0.2.9"}, 403, "Use HTTPS for the console.\n"},
      {{.method = "POST", .target = "/admin/login", .body = body, .from = "127.0.0.2", .tls = true}, 403, refused},
      {{.method = "POST",
        .target = "/admin/login",
        .body = body + "&setup_token=AAAA",
        .from = "192.0.2.9",
        .tls = true},
       403,
       refused},
      // A proxy on this machine does not make its clients local.
      {{.method = "POST", .target = "/admin/login", .body = body, .headers = {{"X-Forwarded-For", "127.0.0.1"}}},
       403,
       refused},
  };
  for (const auto& a : attempts) {
    const httpResponse res = serve(a.request);
    EXPECT_EQ(res.status, a.status) << a.request.from << " " << a.request.body;
    EXPECT_EQ(res.body, a.text);
    expectConsoleHeaders(res, a.request.body);
  }
  // The set-up page over HTTPS asks for the token.
  auto res = serve({.target = "/admin/login", .from = "192.0.2.9", .tls = true});
  EXPECT_TRUE(contains(res.body, "name='setup_token'"));
  // Same address, body and token as the second attempt above, now over TLS, so the transport is
  // all that differs. The refused attempts have not used up the token.
  res = serve({.method = "POST",
               .target = "/admin/login",
               .body = body + "&setup_token=" + token,
               .from = "192.0.2.9",
               .tls = true});
  ASSERT_EQ(res.status, 303) << res.body;
  // Over TLS the cookie also carries Secure, so a browser will not send it over plain HTTP.
  EXPECT_TRUE(std::string(res.header("Set-Cookie")).ends_with("; HttpOnly; SameSite=Strict; Secure"));
  EXPECT_EQ(count("SELECT count(*) FROM admin_users"), 1);
}

TEST_F(Console, TwoRacingSetUpsMakeOneAdministrator) {
  start();
  std::vector<std::future<void>> done;
  std::vector<std::shared_ptr<httpRequest>> requests;
  std::vector<std::shared_ptr<httpResponse>> responses;
  for (const char* name : {"first", "second"}) {
    // The handler takes request and response by reference and runs after this loop has moved on,
    // so both live on the heap and are kept by the vectors until the futures are done.
    requests.push_back(std::make_shared<httpRequest>(
        makeConsoleRequest({.method = "POST",
                            .target = "/admin/login",
                            .body = std::string("username=") + name + "&password=secret1&password_confirm=secret1"})));
    responses.push_back(std::make_shared<httpResponse>());
    // Each request gets a strand of its own, so neither has to wait until the other is finished
    // and the two set-ups can overlap.
    done.push_back(boost::asio::co_spawn(
        boost::asio::make_strand(net.context()),
        [h = front, req = requests.back(), res = responses.back()] { return h(*req, *res); }, boost::asio::use_future));
  }
  // The wait is bounded so that a hanging handler fails the test instead of blocking it. The
  // responses may be read only once both futures are ready.
  for (auto& d : done) ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Either request may win, so the statuses are compared without regard to order: one 303 and one
  // 409.
  std::multiset<int> statuses = {responses[0]->status, responses[1]->status};
  EXPECT_EQ(statuses, (std::multiset<int>{303, 409}));
  for (const auto& r : responses) {
    if (r->status == 409) {
      EXPECT_TRUE(contains(r->body, "Administrator already created. Log in."));
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM admin_users"), 1);
}

TEST_F(Console, AWrongPasswordAndAnUnknownNameGetTheSameAnswer) {
  start();
  setUp("admin", "secret1");
  EXPECT_TRUE(setupToken().empty() == false);  // drawn at start, before the set-up
  const httpResponse wrong = post("/admin/login", "username=admin&password=nope");
  const httpResponse unknown = post("/admin/login", "username=nobody&password=nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_TRUE(contains(wrong.body, "<p class='error' role='alert'>Incorrect username or password</p>"));
  // Compared up to the first "value='", where the two pages may differ by the name that was typed.
  // If the marker is missing, find gives npos and the whole body is compared.
  EXPECT_EQ(wrong.body.substr(0, wrong.body.find("value='")), unknown.body.substr(0, unknown.body.find("value='")));
  EXPECT_EQ(wrong.header("Set-Cookie"), "");
  // Names match without case and surrounding blanks.
  EXPECT_FALSE(logIn("+ADMIN+", "secret1").empty());
  auto res = serve({.method = "PUT", .target = "/admin/login"});
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(res.body, "Method not allowed\n");
  // After set-up, the token opens nothing.
  res = serve({.method = "POST",
               .target = "/admin/login",
               .body = "username=x&password=secret1&password_confirm=secret1&setup_token=" + setupToken(),
               .from = "192.0.2.9",
               .tls = true});
  // An ordinary failed login, 401: with an administrator in place the confirmation and token
  // fields no longer turn the post into a set-up.
  EXPECT_EQ(res.status, 401);
}

TEST_F(Console, SessionsEndAtTheirExpiryAndAtLogout) {
  start();
  const std::string first = setUp();
  ASSERT_EQ(first.size(), 26u);
  // A second session of the same administrator. Logging out of it must not end the first, which is
  // used again further down.
  const std::string second = logIn("admin", "secret1");
  EXPECT_EQ(get("/admin/admins", second).status, 200);

  auto res = post("/admin/logout", "", second);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/admin/login");
  // Max-Age=0 makes the browser drop the cookie; it does so only if name and path match those the
  // cookie was set with.
  EXPECT_EQ(res.header("Set-Cookie"), "qv_admin=; Path=/admin; Max-Age=0; HttpOnly; SameSite=Strict");
  // The token is dead on the server too, not just in the browser. A GET without a session is sent
  // to the login page, a POST gets 401.
  EXPECT_EQ(get("/admin/admins", second).status, 303);
  EXPECT_EQ(post("/admin/logout", "", second).status, 401);
  EXPECT_EQ(post("/admin/logout", "").body, "Administrator login required\n");

  // Used or not, a session ends twelve hours after its login.
  clock.advance(std::chrono::seconds(43199));
  EXPECT_EQ(get("/admin/admins", first).status, 200);
  // 43199 + 1 = 43200 seconds: the session is valid up to the last second before its limit and
  // over exactly on it. The request just before did not extend it.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(get("/admin/admins", first).status, 303);
  EXPECT_EQ(post("/admin/players/1", "x=1", first).status, 401);
  // The next login clears ended sessions away.
  logIn("admin", "secret1");
  // The second session went at logout, and the expired first one is removed by this login, so only
  // the new one is left.
  EXPECT_EQ(count("SELECT count(*) FROM admin_sessions"), 1);
}

TEST_F(Console, EveryConsoleAnswerCarriesTheSecurityHeaders) {
  start();
  const std::string session = setUp();
  // The order matters, as entries 3 and 4 are sent again by index below. The list mixes pages,
  // refusals and an unknown address, with and without a session.
  const std::vector<consoleRequest> requests = {
      {.target = "/admin/login"},
      {.method = "POST", .target = "/admin/login", .body = "username=admin&password=wrong"},
      {.target = "/admin/sql"},
      {.method = "POST", .target = "/admin/players/1"},
      {.method = "POST", .target = "/admin/sql", .headers = {{"Sec-Fetch-Site", "cross-site"}}},
      {.method = "POST", .target = "/admin/sql", .headers = {{"Origin", "https://evil.example"}, {"Host", "game"}}},
      {.target = "/admin/admins", .headers = {{"Cookie", "qv_admin=" + session}}},
      {.target = "/admin/nothing", .headers = {{"Cookie", "qv_admin=" + session}}},
  };
  for (const auto& r : requests) expectConsoleHeaders(serve(r), r.method + " " + r.target);
  // This request has no session either, yet gets 403 and not 401, so the cross-origin check comes
  // before the login check.
  auto res = serve(requests[4]);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "cross-origin request detected from Sec-Fetch-Site header\n");
  res = serve(requests[3]);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "Administrator login required\n");
}

TEST(ConsoleAuth, TokensPasswordsAndAddresses) {
  auto a = newSessionToken();
  auto b = newSessionToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, "[A-Z2-7]{26}")) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(passwordRunes("\xc3\xa9\xc3\xa9"), 2u);
  // A byte that is not valid UTF-8 counts as one character: a, b and 0xff make three.
  EXPECT_EQ(passwordRunes("ab\xff"), 3u);
  EXPECT_FALSE(newPasswordAllowed("abcd"));
  // The minimum is counted in characters and the maximum in bytes: this is ten bytes but five
  // characters, just enough, while 1025 bytes are too many whatever they encode.
  EXPECT_TRUE(newPasswordAllowed("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
  EXPECT_FALSE(newPasswordAllowed(std::string(1025, 'x')));
  pageRequest req;
  for (const auto& [ip, loopback] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true}, {"::1", true}, {"127.0.0.2", false}, {"10.0.0.1", false}}) {
    req.remote.ip = ip;
    EXPECT_EQ(loopbackPeer(req), loopback) << ip;
    EXPECT_EQ(consoleNeedsHTTPS(req), !loopback) << ip;
  }
  req.tls = true;
  EXPECT_FALSE(consoleNeedsHTTPS(req));
}

}  // namespace
}  // namespace qv
