// The SQL page: the form, the result as table and CSV, errors, and the
// body limit.
#include "console/forms.hpp"

#include "console_fixture.hpp"

namespace qv {
namespace {

using SQLPage = consoleTest;

// Posts SQL through the console form and checks what comes back: a status line, a table and the
// same rows as CSV, or an error in their place. A post may hold several statements, of which only
// the last one's result is shown. Output is cut at 1000 rows and the request body at 65536 bytes.
TEST_F(SQLPage, RunsStatementsAndShowsTheLastResult) {
  start();
  const std::string session = setUp();
  auto res = get("/admin/sql", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body,
                       "spellcheck='false'>SELECT name, type, sql FROM sqlite_schema ORDER BY type, name;"
                       "</textarea>"));
  EXPECT_FALSE(contains(res.body, "role='status'"));
  EXPECT_TRUE(contains(res.body, "<option value='SELECT id, username FROM admin_users ORDER BY id;'>Administrators"));

  // The second SELECT tries the cell formats: a number as it is, a blob as hex digits, NULL as a
  // word. The column named <d> shows that headings are escaped in both table and CSV.
  res = post("/admin/sql", "query=" + escapeQuery("SELECT 1 AS a; SELECT 2 AS b, X'0aff' AS c, NULL AS \"<d>\";"),
             session);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<p role='status'>Query completed. 1 rows displayed.</p>"));
  EXPECT_TRUE(contains(res.body,
                       "<thead><tr><th>b</th><th>c</th><th>&lt;d&gt;</th></tr></thead><tbody>"
                       "<tr><td>2</td><td>0aff</td><td>NULL</td></tr></tbody>"))
      << res.body;
  EXPECT_FALSE(contains(res.body, "<th>a</th>"));
  EXPECT_TRUE(contains(res.body, "<pre aria-label='CSV output'>b,c,&lt;d&gt;\n2,0aff,NULL\n</pre>"));

  // The first statement fails, so the SELECT after it must leave no table.
  res = post("/admin/sql", "query=" + escapeQuery("INSERT INTO world_notes VALUES (1); SELECT 1;"), session);
  EXPECT_TRUE(contains(res.body, "<p role='alert' class='error'>no such table: world_notes</p>")) << res.body;
  EXPECT_FALSE(contains(res.body, "<table>"));

  // The recursion yields 1500 rows, more than the 1000 that are displayed.
  res = post("/admin/sql",
             "query=" + escapeQuery("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                    "WHERE i < 1500) SELECT i FROM n;"),
             session);
  EXPECT_TRUE(contains(res.body, "Query completed. 1000 rows displayed (output limited).</p>"));

  res = post("/admin/sql", "query=" + escapeQuery("ATTACH 'x.sqlite' AS x;"), session);
  EXPECT_TRUE(contains(res.body, "ATTACH, DETACH and VACUUM INTO are not allowed in the console"));
  // Only blanks after decoding: no error, but zero rows and no element with the id "format".
  res = post("/admin/sql", "query=+++", session);
  EXPECT_TRUE(contains(res.body, "<p role='status'>Query completed. 0 rows displayed.</p>"));
  EXPECT_FALSE(contains(res.body, "id='format'"));
}

TEST_F(SQLPage, ABodyOverTheLimitIsRefused) {
  start();
  const std::string session = setUp();
  // "query=" takes six bytes, so 6 + 65530 makes a body of exactly 65536, the largest accepted.
  // The text is no valid SQL, but such errors are shown on a normal page with status 200.
  const std::string fits = "query=" + std::string(65536 - 6, 'x');
  auto res = post("/admin/sql", fits, session);
  EXPECT_EQ(res.status, 200);
  // One byte more, 65537, is refused before any page is built.
  res = post("/admin/sql", fits + "x", session);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Query is too large\n");
}

}  // namespace
}  // namespace qv
