#include "database/sql.hpp"

#include "database_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Sql : tempDirTest {
  std::atomic<std::uint64_t> queries{0};
  std::shared_ptr<database> db;
  void SetUp() override {
    tempDirTest::SetUp();
    auto r = database::open({.path = (dir / "t.sqlite").string(), .queries = &queries});
    ASSERT_TRUE(r) << r.error();
    db = *r;
    ASSERT_FALSE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, d DATETIME)"));
    queries = 0;
  }
};

TEST_F(Sql, ConnectionSettingsAreApplied) {
  EXPECT_EQ(db->queryValue<std::string>("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(db->queryValue<int>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(db->queryValue<int>("PRAGMA synchronous").value(), 2);  // FULL
  EXPECT_EQ(db->queryValue<int>("PRAGMA busy_timeout").value(), 5000);
}

TEST_F(Sql, ValuesRoundTripInTheirStoredForms) {
  const wallTime when = wallTime(std::chrono::seconds(1'797'187'986) + 250ms);
  const blob bytes{0, 1, 2, 255};
  ASSERT_FALSE(db->exec("INSERT INTO t (id, n, r, s, b, d) VALUES (?, ?, ?, ?, ?, ?)", 1, std::uint32_t{4294967295},
                        0.5f, std::string("naïve"), bytes, when));
  ASSERT_FALSE(db->exec("INSERT INTO t (id, n, r, s, b, d) VALUES (?, ?, ?, ?, ?, ?)", 2, true, std::nullopt,
                        std::optional<std::string>(), blob{}, wallTime{}));
  auto s = db->connect();
  ASSERT_TRUE(s);
  auto st = s->query("SELECT n, r, s, b, d, typeof(b), d FROM t WHERE id = ?", 1);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  std::uint32_t n = 0;
  float r = 0;
  std::string text;
  blob b;
  wallTime d;
  std::string btype, dtext;
  ASSERT_FALSE(st->scan(n, r, text, b, d, btype, dtext));
  EXPECT_EQ(n, 4294967295u);
  EXPECT_EQ(r, 0.5f);
  EXPECT_EQ(text, "naïve");
  EXPECT_EQ(b, bytes);
  EXPECT_EQ(d, when);
  EXPECT_EQ(btype, "blob");
  EXPECT_EQ(dtext, "2026-12-13 18:53:06.25 +0000 UTC");

  auto row2 = s->query("SELECT n, r, s, typeof(b), length(b), d FROM t WHERE id = 2");
  ASSERT_TRUE(row2 && row2->step().value());
  EXPECT_EQ(row2->column<bool>(0).value(), true);
  EXPECT_EQ(row2->column<std::optional<double>>(1).value(), std::nullopt);
  EXPECT_FALSE(row2->column<double>(1)) << "NULL into a plain value is an error";
  EXPECT_EQ(row2->column<std::string>(3).value(), "blob") << "an empty blob is X'', not NULL";
  EXPECT_EQ(row2->column<std::string>(5).value(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(row2->column<wallTime>(5).value(), wallTime{});

  // Range checks on reading.
  auto big = s->query("SELECT 4294967296, -1");
  ASSERT_TRUE(big && big->step().value());
  EXPECT_FALSE(big->column<std::uint32_t>(0));
  EXPECT_FALSE(big->column<std::uint32_t>(1));
  EXPECT_EQ(big->column<std::int64_t>(0).value(), 4294967296);
}

TEST_F(Sql, ErrorsCarrySQLiteMessagesAndConstraintsAreFindable) {
  ASSERT_FALSE(db->exec("INSERT INTO t (id) VALUES (1)"));
  error dup = db->exec("INSERT INTO t (id) VALUES (?)", 1);
  EXPECT_EQ(dup.message(), "UNIQUE constraint failed: t.id");
  EXPECT_TRUE(is(dup, constraintFailed()));
  error bad = db->exec("SELEKT 1");
  EXPECT_NE(bad.message().find("syntax error"), std::string::npos) << bad;
  EXPECT_FALSE(is(bad, constraintFailed()));
  // Two statements where one is expected are refused rather than half run.
  EXPECT_TRUE(db->exec("INSERT INTO t (id) VALUES (?); DELETE FROM t", 5));
  EXPECT_EQ(db->queryValue<int>("SELECT count(*) FROM t").value(), 1);
}

TEST_F(Sql, TransactionsRollBackUnlessCommitted) {
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_FALSE(tx->exec("INSERT INTO t (id) VALUES (1)"));
  }
  EXPECT_EQ(db->queryValue<int>("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = db->begin();
    ASSERT_FALSE(tx->exec("INSERT INTO t (id) VALUES (2)"));
    ASSERT_FALSE(tx->commit());
    EXPECT_FALSE(tx->rollback()) << "a rollback after the commit does nothing";
  }
  EXPECT_EQ(db->queryValue<int>("SELECT id FROM t").value(), 2);
}

TEST_F(Sql, EveryExecutionCountsOnceAndNothingElseDoes) {
  ASSERT_FALSE(db->exec("INSERT INTO t (id) VALUES (1)"));  // direct exec
  EXPECT_EQ(queries.load(), 1u);
  ASSERT_TRUE(db->queryValue<int>("SELECT count(*) FROM t"));  // direct query
  EXPECT_EQ(queries.load(), 2u);
  {
    auto tx = db->begin();  // begin does not count
    EXPECT_EQ(queries.load(), 2u);
    auto st = tx->prepare("INSERT INTO t (id) VALUES (?)");  // nor does preparing
    EXPECT_EQ(queries.load(), 2u);
    for (int id : {2, 3}) {
      ASSERT_FALSE(st->bind(1, id));
      ASSERT_FALSE(st->run());
      ASSERT_FALSE(st->reset());
    }
    EXPECT_EQ(queries.load(), 4u) << "each execution of a prepared statement counts";
    ASSERT_FALSE(tx->forEach("SELECT id FROM t", [](const statement&) { return error(); }));
    EXPECT_EQ(queries.load(), 5u) << "a query counts once, however many rows";
    ASSERT_FALSE(tx->commit());  // nor does commit
  }
  EXPECT_EQ(queries.load(), 5u);
  EXPECT_EQ(db->queries(), 5u);
}

TEST_F(Sql, OneConnectionSerialisesTasks) {
  // Another task's statement waits until the transaction has ended, so it never
  // becomes part of it.
  auto begun = db->begin();
  ASSERT_TRUE(begun);
  std::optional<transaction> tx(std::move(*begun));
  ASSERT_FALSE(tx->exec("INSERT INTO t (id) VALUES (1)"));
  std::atomic<bool> ran{false};
  std::thread other([&] {
    EXPECT_FALSE(db->exec("INSERT INTO t (id) VALUES (2)"));
    ran = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  ASSERT_FALSE(tx->rollback());
  tx.reset();  // ends the transaction and frees the connection
  other.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(db->queryValue<std::string>("SELECT group_concat(id) FROM t").value(), "2");
  // A thread holding the connection gets an error rather than waiting on itself.
  auto s = db->connect();
  ASSERT_TRUE(s);
  EXPECT_TRUE(db->exec("SELECT 1"));
}

TEST_F(Sql, StatementsAreKeptPerTextAndComeBackClean) {
  ASSERT_FALSE(db->exec("INSERT INTO t (id, n) VALUES (1, 10), (2, 20)"));
  queries = 0;
  auto s = db->connect();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->queryValue<int>("SELECT n FROM t WHERE id IS ?", 1).value(), 10);
  // The same text again, with nothing bound: the last use's value is gone.
  auto again = s->query("SELECT n FROM t WHERE id IS ?");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->step().value()) << "an unbound parameter is NULL, not the last use's 1";
  // Two uses of one text at once step independently.
  auto outer = s->query("SELECT id FROM t ORDER BY id");
  auto inner = s->query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE(outer->step().value());
  ASSERT_TRUE(inner->step().value());
  ASSERT_TRUE(inner->step().value());
  EXPECT_EQ(inner->int64(0), 2);
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->int64(0), 2);
  EXPECT_EQ(queries.load(), 4u) << "a kept statement still counts once per execution";
}

// A query holds its connection for all its rows; its row handler still runs
// other statements on that connection (a look-up, a query inside the query, a
// write inside a transaction), and an error from it ends the query with the
// connection free for the next statement and for other threads.
TEST_F(Sql, RowHandlersRunStatementsOnTheQueryingConnection) {
  ASSERT_FALSE(db->exec("INSERT INTO t (id, n) VALUES (1, 10), (2, 20), (3, 30)"));
  ASSERT_FALSE(db->exec("CREATE TABLE seen (id INTEGER, n INTEGER, inner_rows INTEGER)"));
  struct connectionCase {
    const char* name;
    std::function<result<session>()> open;
  };
  const std::vector<connectionCase> cases = {
      {"write connection", [&] { return db->connect(); }},
      {"reading connection", [&] { return db->read(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.open();
    ASSERT_TRUE(s) << s.error();
    std::vector<std::string> rows;
    error err = s->forEach("SELECT id FROM t ORDER BY id", [&](const statement& row) -> error {
      const auto id = row.int64(0);
      auto n = s->queryValue<int>("SELECT n FROM t WHERE id = ?", id);
      if (!n) return n.error();
      int later = 0;
      if (auto e = s->forEach(
              "SELECT id FROM t WHERE id > ?",
              [&](const statement&) {
                ++later;
                return error();
              },
              id))
        return e;
      rows.push_back(fmt::format("{}:{}:{}", id, n->value_or(-1), later));
      return {};
    });
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(rows, (std::vector<std::string>{"1:10:2", "2:20:1", "3:30:0"}));

    // A handler's error stops the query at its row and comes back as it was.
    int visited = 0;
    err = s->forEach("SELECT id FROM t ORDER BY id", [&](const statement& row) -> error {
      ++visited;
      return row.int64(0) == 2 ? errorf("stop at 2") : error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "stop at 2");
    EXPECT_EQ(visited, 2);
    // So does a statement's own error inside the handler.
    err = s->forEach("SELECT id FROM t", [&](const statement&) -> error {
      return s->queryValue<int>("SELECT n FROM no_such_table").error();
    });
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("no_such_table"), std::string::npos) << err;
    EXPECT_EQ(s->queryValue<int>("SELECT count(*) FROM t").value(), 3) << "the session goes on after the errors";
  }

  // Writes made by the handler of a query inside the same transaction.
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error();
    error err = tx->forEach("SELECT id, n FROM t ORDER BY id", [&](const statement& row) -> error {
      auto inner = tx->queryValue<int>("SELECT count(*) FROM t WHERE id <= ?", row.int64(0));
      if (!inner) return inner.error();
      return tx->exec("INSERT INTO seen (id, n, inner_rows) VALUES (?, ?, ?)", row.int64(0), row.int64(1), **inner);
    });
    ASSERT_FALSE(err) << err;
    ASSERT_FALSE(tx->commit());
  }
  EXPECT_EQ(db->queryValue<std::string>("SELECT group_concat(id || ':' || n || ':' || inner_rows, ' ') FROM "
                                        "(SELECT * FROM seen ORDER BY id)")
                .value(),
            "1:10:1 2:20:2 3:30:3");

  // Every connection is free again: another thread reads and writes at once.
  std::thread([&] {
    EXPECT_FALSE(db->exec("DELETE FROM seen"));
    EXPECT_EQ(db->queryValue<int>("SELECT count(*) FROM seen").value(), 0);
  }).join();
}

TEST_F(Sql, QueriesReadBesideAnOpenWriteAndSeeOnlyWhatWasCommitted) {
  ASSERT_FALSE(db->exec("INSERT INTO t (id) VALUES (1)"));
  auto begun = db->begin();
  ASSERT_TRUE(begun);
  std::optional<transaction> tx(std::move(*begun));
  ASSERT_FALSE(tx->exec("INSERT INTO t (id) VALUES (2)"));
  // Another task's query neither waits for the write nor sees any of it.
  std::optional<int> seen;
  std::thread([&] { seen = db->queryValue<int>("SELECT count(*) FROM t").value(); }).join();
  EXPECT_EQ(seen, 1);
  ASSERT_FALSE(tx->commit());
  tx.reset();
  EXPECT_EQ(db->queryValue<int>("SELECT count(*) FROM t").value(), 2) << "a committed write is read back at once";
  // A statement that writes, asked as a query, runs on the write connection.
  EXPECT_EQ(db->queryValue<int>("DELETE FROM t WHERE id = 2 RETURNING id").value(), 2);
  EXPECT_EQ(db->queryValue<int>("SELECT count(*) FROM t").value(), 1);
  // The thread holding the write connection reads through it, not beside it.
  auto s = db->connect();
  ASSERT_TRUE(s);
  EXPECT_FALSE(db->queryValue<int>("SELECT 1"));
}

TEST_F(Sql, ClosedHandleRefusesUse) {
  ASSERT_TRUE(db->queryValue<int>("SELECT count(*) FROM t"));  // a reading connection is open
  ASSERT_FALSE(db->close());
  EXPECT_TRUE(is(db->exec("SELECT 1"), databaseClosed()));
  EXPECT_TRUE(is(db->queryValue<int>("SELECT 1").error(), databaseClosed()));
  EXPECT_FALSE(db->close());
}

}  // namespace
}  // namespace qv
