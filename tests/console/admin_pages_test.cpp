// The administrator pages: the list through the table engine, creation and
// password changes with the sessions they end.
#include "console/console_auth.hpp"
#include "web/admin_gate.hpp"

#include "console_fixture.hpp"

namespace qv {
namespace {

using AdminPages = consoleTest;

// Exercises the administrator pages over HTTP as a signed-in administrator, from form checks and
// redirects to the markup of the list. Calls carry a session token that comes from setUp or logIn,
// or is seeded in the database for the large list. A page answers 200 to a live session and 303
// once it has ended, which is how the password test tells whose sessions survived. Creation
// compares names without regard to case and trims the spaces around them, so "+other+" is listed,
// and can log in, as "other".
TEST_F(AdminPages, CreatingAnotherAdministrator) {
  start();
  const std::string session = setUp("admin", "secret1");
  auto res = get("/admin/admins/new", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<a href='admin/admins' aria-current='page'>Admins</a>"));
  struct createCase {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<createCase> cases = {
      {"username=ADMIN&password=secret2", 409, "Username already exists\n"},
      {"username=other&password=abcd", 400, "Use a password of at least 5 characters and at most 1024 bytes.\n"},
      {"username=&password=secret2", 400, "Invalid username or password\n"},
      {"username=" + std::string(65, 'n') + "&password=secret2", 400, "Invalid username or password\n"},
      {"username=a;b", 400, "Invalid form\n"},
  };
  for (const auto& c : cases) {
    res = post("/admin/admins/new", c.body, session);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.text) << c.body;
  }
  res = post("/admin/admins/new", "username=+other+&password=secret2", session);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/admin/admins?created=1");
  res = get("/admin/admins?created=1", session);
  EXPECT_TRUE(contains(res.body, "<p role='status'>Admin created.</p>"));
  EXPECT_TRUE(contains(res.body, "<tr><td>2</td><td>other</td><td><a href='admin/admins/2'>Change password</a>"));
  EXPECT_FALSE(logIn("other", "secret2").empty());
}

TEST_F(AdminPages, APasswordChangeKeepsTheAskingSessionAndEndsTheOthers) {
  start();
  const std::string mine = setUp("admin", "secret1");
  // A second session of the same administrator, needed to show that changing one's own password
  // spares only the session that asked.
  const std::string mineElsewhere = logIn("admin", "secret1");
  ASSERT_EQ(post("/admin/admins/new", "username=other&password=secret2", mine).status, 303);
  const std::string theirs = logIn("other", "secret2");

  auto res = get("/admin/admins/2", mine);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<h2>other</h2>"));
  EXPECT_TRUE(contains(res.body, "action='admin/admins/2'"));

  // Another's password: all of their sessions end.
  res = post("/admin/admins/2", "password=changed2", mine);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/admin/admins?saved=1");
  // The redirect shows that the token is no longer accepted, while the asking session still gets
  // its page on the next line.
  EXPECT_EQ(get("/admin/admins", theirs).status, 303);
  EXPECT_EQ(get("/admin/admins", mine).status, 200);
  // One's own: this session stays, the others end.
  res = post("/admin/admins/1", "password=changed1", mine);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(get("/admin/admins?saved=1", mine).status, 200);
  EXPECT_TRUE(contains(get("/admin/admins?saved=1", mine).body, "<p role='status'>Password saved.</p>"));
  EXPECT_EQ(get("/admin/admins", mineElsewhere).status, 303);
  EXPECT_FALSE(logIn("admin", "changed1").empty());
  // The new password working is not enough; the old one must also stop working.
  EXPECT_EQ(post("/admin/login", "username=admin&password=secret1").status, 401);

  struct changeCase {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string text;
  };
  // Ids that are not positive numbers, such as 0, x1 and -3, are malformed and give 400. 99 is
  // well formed but belongs to nobody, so it gives 404. A lone % is an incomplete escape, which
  // spoils the form before the password is looked at.
  const std::vector<changeCase> cases = {
      {"GET", "/admin/admins/0", "", 400, "Invalid administrator\n"},
      {"GET", "/admin/admins/x1", "", 400, "Invalid administrator\n"},
      {"POST", "/admin/admins/-3", "password=secret9", 400, "Invalid administrator\n"},
      {"GET", "/admin/admins/99", "", 404, "404 page not found\n"},
      {"POST", "/admin/admins/99", "password=secret9", 404, "404 page not found\n"},
      {"POST", "/admin/admins/2", "password=abcd", 400,
       "Use a password of at least 5 characters and at most 1024 bytes.\n"},
      {"POST", "/admin/admins/2", "password=%", 400, "Invalid form\n"},
  };
  for (const auto& c : cases) {
    // Built by hand because the rows mix methods. The session must still be valid after the
    // changes above, or each row would get the login redirect instead of its own status.
    res = serve({.method = c.method, .target = c.target, .body = c.body, .headers = {{"Cookie", "qv_admin=" + mine}}});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.text) << c.method << " " << c.target;
  }
}

TEST_F(AdminPages, TheListPagesSortsAndEscapesAThousandAndOneAdministrators) {
  // The recursive query counts from 1 to 1000 and yields user0001 to user1000, far quicker than
  // creating each through the form.
  ASSERT_FALSE(
      db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
               "INSERT INTO admin_users (username, password_salt, password_hash) "
               "SELECT printf('user%04d', i), X'00', X'00' FROM n"));
  ASSERT_FALSE(
      db->exec("INSERT INTO admin_users (username, password_salt, password_hash) VALUES (?, X'00', X'00')", "<b>&'\""));
  const std::string session = "SEEDEDSESSIONTOKEN23456789";
  // These administrators have placeholder hashes, so logging in is no way to get a session. One is
  // stored directly for administrator 1 instead; the table keeps the token's hash, and the expiry
  // lies 60 s ahead on the test's clock.
  ASSERT_FALSE(db->exec("INSERT INTO admin_sessions (token_hash, admin_id, expires_at) VALUES (?, 1, ?)",
                        sessionTokenHash(session), unixSeconds(clock) + 60));
  start();
  auto res = get("/admin/admins", session);
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<p>1001 matches. Page 1 of 2. <a href='admin/admins?page=2'>Next</a> </p>"));
  // Ordered by name: the escaped name sorts first.
  EXPECT_TRUE(contains(res.body, "<td>&lt;b&gt;&amp;&#39;&#34;</td>")) << res.body.substr(0, 4000);
  EXPECT_FALSE(contains(res.body, "<b>&"));
  res = get("/admin/admins?page=2", session);
  EXPECT_TRUE(contains(res.body, "Page 2 of 2."));
  // Counts body rows by their opening tags; the header cells are th and do not match.
  const auto rowsOnPage = [](const std::string& html) {
    std::size_t n = 0;
    for (auto at = html.find("<tr><td>"); at != std::string::npos; at = html.find("<tr><td>", at + 1)) ++n;
    return n;
  };
  // 1001 administrators less the 1000 on the first page leave one.
  EXPECT_EQ(rowsOnPage(res.body), 1u);
  // The filter drops the name made of markup, leaving 1000, which fit on one page. As the numbers
  // are padded to four digits, text order equals number order and user1000 comes first when
  // descending.
  res = get("/admin/admins?sort=Username&dir=desc&q=user", session);
  EXPECT_TRUE(contains(res.body, "<p>1000 matches. Page 1 of 1. </p>"));
  const auto first = res.body.find("<tr><td>");
  EXPECT_EQ(res.body.substr(first, 30), "<tr><td>1000</td><td>user1000<");
  EXPECT_TRUE(contains(res.body,
                       "<th aria-sort='descending'><a href='admin/admins?dir=asc&amp;q=user&amp;sort=Username'>"
                       "Username [desc]</a></th>"));
}

}  // namespace
}  // namespace qv
