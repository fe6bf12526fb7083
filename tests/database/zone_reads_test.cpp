// The tripwire of debug builds: while a page runs on a zone task, every use
// of the database on that thread logs the page; the same reads unmarked, or
// after the mark ends, log nothing.
#include "database/sql.hpp"
#include "database/zone_reads.hpp"
#include "task/log.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

struct ZoneReads : tempDirTest {
  std::shared_ptr<database> db;
  void SetUp() override {
    tempDirTest::SetUp();
    auto r = database::open({.path = (dir / "t.sqlite").string()});
    ASSERT_TRUE(r) << r.error();
    db = *r;
    ASSERT_FALSE(db->exec("CREATE TABLE t (n INTEGER)"));
    ASSERT_FALSE(openLogFile((dir / "logs").string()));
  }
  void TearDown() override {
    closeLogFile();
    db.reset();
    tempDirTest::TearDown();
  }
  // The log's lines without their date and time.
  std::vector<std::string> logged() const {
    std::ifstream in(dir / "logs" / "server.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(std::min<std::size_t>(line.size(), 20)));
    return out;
  }
};

TEST_F(ZoneReads, ADatabaseUseUnderAPageOnAZoneTaskLogsThePage) {
#ifdef NDEBUG
  GTEST_SKIP() << "the tripwire is compiled into debug builds only";
#endif
  const auto count = [&] { return db->queryValue<std::int64_t>("SELECT count(*) FROM t"); };
  ASSERT_TRUE(count());
  {
    const consolePageOnZone mark("/admin/players/5");
    ASSERT_TRUE(count());
    ASSERT_FALSE(db->exec("INSERT INTO t (n) VALUES (1)"));
    // Another thread (the request side) is not marked.
    std::thread([&] { ASSERT_TRUE(count()); }).join();
  }
  ASSERT_TRUE(count());
  EXPECT_EQ(logged(), (std::vector<std::string>{"Database read on a zone task by the page /admin/players/5",
                                                "Database read on a zone task by the page /admin/players/5"}));
}

}  // namespace
}  // namespace qv
