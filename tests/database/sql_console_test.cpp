// The console's SQL runner: splitting, running on a connection of its own,
// the kept rows, the value texts, the guards and the deadline.
#include "database/sql_console.hpp"

#include "database/sql.hpp"
#include "database_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

// Checks the console from its text helpers up to whole runs. The first tests need no database:
// they split text into statements and turn reals and result sets into text. The rest hand a file
// path and SQL text to runConsoleSQL and look at the kept rows, the error or, through a second
// run, at what stayed in the table. Since a later run reads the file afresh, it sees only what the
// earlier one committed.
TEST(SQLStatements, SplitsOnlyAtSemicolonsThatEndAStatement) {
  struct splitCase {
    std::string text;
    std::vector<std::string> want;
  };
  // Blanks after a semicolon stay with the following statement, while a tail of nothing but blanks
  // is dropped. Semicolons inside quotes, brackets, backticks, comments or a trigger's body do not
  // split. An unclosed quote takes the rest of the text as one statement, and a lone semicolon is
  // a statement too.
  const std::vector<splitCase> cases = {
      {"SELECT 1; SELECT 2;", {"SELECT 1;", " SELECT 2;"}},
      {"SELECT 1;\n  \t", {"SELECT 1;"}},
      {"SELECT 1; SELECT 2", {"SELECT 1;", " SELECT 2"}},
      {"", {}},
      {"  \n", {}},
      {"SELECT 'a;b'; SELECT \"x;\"", {"SELECT 'a;b';", " SELECT \"x;\""}},
      {"SELECT 'it''s;'; SELECT [a;b], `c;d`;", {"SELECT 'it''s;';", " SELECT [a;b], `c;d`;"}},
      {"-- a; comment\nSELECT 1; /* b; */ SELECT 2;", {"-- a; comment\nSELECT 1;", " /* b; */ SELECT 2;"}},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = 1; DELETE FROM z; END; SELECT 3;",
       {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = 1; DELETE FROM z; END;", " SELECT 3;"}},
      {"SELECT 'open; still open", {"SELECT 'open; still open"}},
      {";;", {";", ";"}},
  };
  for (const auto& c : cases) {
    const auto got = sqlStatements(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(SQLConsoleValues, RealsInTheirShortestFormWithExponentsOutsideTheUsualRange) {
  // The pairs sit on both sides of each switch: 123456 stays plain but 1e6 gets an exponent,
  // 0.0001 stays plain but 1e-5 does not. Exponents have a sign and at least two digits, and
  // negative zero keeps its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {100, "100"},        {123456, "123456"}, {1e6, "1e+06"},          {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {1e-5, "1e-05"},     {0.1, "0.1"},       {-2.25e-7, "-2.25e-07"}, {-0.0, "-0"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {1e300, "1e+300"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(consoleRealText(v), want) << want;
}

TEST(SQLConsoleValues, CSVQuotesOnlyWhatNeedsIt) {
  sqlConsoleResult r;
  r.columns = {"a", "b,c"};
  // A comma, a quote, a leading space and a line break each force quoting, with inner quotes
  // doubled. An empty cell stays bare.
  r.rows = {{"plain", "say \"hi\""}, {" lead", "two\nlines"}, {"", "NULL"}};
  EXPECT_EQ(consoleCSV(r), "a,\"b,c\"\nplain,\"say \"\"hi\"\"\"\n\" lead\",\"two\nlines\"\n,NULL\n");
}

// Each test gets its own file with an empty table t; the query counter adds up over all runs of
// one test.
struct SQLConsole : tempDirTest {
  std::string path;
  std::atomic<std::uint64_t> queries{0};

  void SetUp() override {
    tempDirTest::SetUp();
    path = (dir / "world.sqlite").string();
    auto db = database::open({.path = path});
    ASSERT_TRUE(db) << db.error();
    ASSERT_FALSE((*db)->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
    ASSERT_FALSE((*db)->close());
  }

  result<sqlConsoleResult> run(std::string text, sqlConsoleLimits limits = {}) {
    sqlConsoleRequest r;
    r.path = path;
    r.text = std::move(text);
    r.queries = &queries;
    r.limits = limits;
    return runConsoleSQL(r);
  }
  // Goes through run itself, so it raises the query counter as well. A failed run gives -1, which
  // no expected count equals.
  std::int64_t countRows() {
    auto got = run("SELECT count(*) FROM t;");
    EXPECT_TRUE(got) << got.error();
    return got && !got->rows.empty() ? std::stoll(got->rows[0][0]) : -1;
  }
};

TEST_F(SQLConsole, TheLastResultSetWinsAndChangesKeepIt) {
  auto got = run("SELECT 1 AS one; SELECT 2 AS two;");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->columns, std::vector<std::string>{"two"});
  EXPECT_EQ(got->rows, (std::vector<std::vector<std::string>>{{"2"}}));
  // The INSERT yields no columns, so the rows of the SELECT before it remain the result.
  got = run("SELECT 7 AS x; INSERT INTO t (v) VALUES (1)");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rows, (std::vector<std::vector<std::string>>{{"7"}}));
  EXPECT_EQ(countRows(), 1);
  got = run("INSERT INTO t (v) VALUES (2);");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->hasColumns);
  // Six statements have run by now: two, two, the count and the last INSERT. The check sets only a
  // lower bound.
  EXPECT_GE(queries.load(), 5u);
}

TEST_F(SQLConsole, AFailureStopsTheRunButKeepsEarlierChanges) {
  const auto got =
      run("INSERT INTO t (v) VALUES ('first'); INSERT INTO nowhere VALUES (1); INSERT INTO t (v) VALUES (3);");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("no such table: nowhere"), std::string::npos) << got.error();
  // Outside a transaction each statement commits by itself: 'first' stays, the second statement
  // fails and the third is never reached.
  EXPECT_EQ(countRows(), 1);
  // A transaction left open is rolled back when the connection closes.
  ASSERT_TRUE(run("BEGIN; INSERT INTO t (v) VALUES (9);"));
  EXPECT_EQ(countRows(), 1);
}

TEST_F(SQLConsole, KeptRowsAreBoundedByCountAndBytesButEveryRowIsRead) {
  // The first 1000 of the 1500 rows are kept, so the last one kept reads 1000.
  auto got = run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i FROM n;");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rows.size(), 1000u);
  EXPECT_TRUE(got->limited);
  EXPECT_EQ(got->rows.back()[0], "1000");
  // 300 KiB a row: the row that crosses 2 MiB is the last one kept.
  got =
      run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
          "SELECT i, zeroblob(153600) FROM n;");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rows.size(), 7u);  // six rows hold 1.76 MiB of hex, the seventh crosses 2 MiB
  EXPECT_TRUE(got->limited);
  got = run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT i FROM n;");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->limited);
}

TEST_F(SQLConsole, ValuesShowAsTheirTexts) {
  // An empty blob shows as empty text and so stays distinct from NULL. The quoted semicolon must
  // also pass the splitter unharmed.
  const auto got = run("SELECT NULL, X'00ff1A', 42, -7, 2.5, 1e7, 'text;''q', CAST('' AS BLOB);");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rows,
            (std::vector<std::vector<std::string>>{{"NULL", "00ff1a", "42", "-7", "2.5", "1e+07", "text;'q", ""}}));
}

TEST_F(SQLConsole, FilesBesideTheWorldCannotBeAttachedOrWritten) {
  const std::string other = (dir / "other.sqlite").string();
  const std::vector<std::string> refused = {"ATTACH '" + other + "' AS o;", "VACUUM INTO '" + other + "';",
                                            "DETACH main;", "SELECT load_extension('x');"};
  for (const std::string& text : refused) {
    const auto got = run(text);
    ASSERT_FALSE(got) << text;
    // load_extension fails as well, but with a different message, so only the other three are held
    // to this text.
    if (!text.starts_with("SELECT")) {
      EXPECT_EQ(got.error().message(), "ATTACH, DETACH and VACUUM INTO are not allowed in the console") << text;
    }
  }
  // An error alone would not prove that nothing was written: VACUUM INTO could have left its copy
  // here.
  EXPECT_FALSE(std::filesystem::exists(other));
  // VACUUM itself still works.
  EXPECT_TRUE(run("VACUUM;"));
}

TEST_F(SQLConsole, ARunawayStatementStopsAtTheDeadline) {
  // Without a WHERE the recursion never ends, and count(*) gives no row before its input does. The
  // deadline therefore has to interrupt a statement at work, as there is no pause between rows to
  // check it in.
  const auto got = run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;",
                       {.time = std::chrono::milliseconds(200)});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("query stopped"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace qv
