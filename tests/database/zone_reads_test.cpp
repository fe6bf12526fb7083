// The tripwire of builds with assertions: while a page runs on a zone task,
// a use of the database on that thread names the page and stops the
// process; the same uses unmarked, on another thread, or after the mark
// ends go through.
#include "database/sql.hpp"
#include "database/zone_reads.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace qv {
namespace {

struct ZoneReads : tempDirTest {
  std::shared_ptr<database> db;
  void SetUp() override {
    // The handle's readers may hold threads; the forked child of the fast
    // style would not have them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tempDirTest::SetUp();
    auto r = database::open({.path = (dir / "t.sqlite").string()});
    ASSERT_TRUE(r) << r.error();
    db = *r;
    ASSERT_FALSE(db->exec("CREATE TABLE t (n INTEGER)"));
  }
  void TearDown() override {
    db.reset();
    tempDirTest::TearDown();
  }
  bool count() { return static_cast<bool>(db->queryValue<std::int64_t>("SELECT count(*) FROM t")); }
  bool insert() { return !db->exec("INSERT INTO t (n) VALUES (1)"); }
};

TEST_F(ZoneReads, ADatabaseUseUnderAPageOnAZoneTaskStopsNamingThePage) {
#ifdef NDEBUG
  GTEST_SKIP() << "the tripwire is compiled into builds with assertions only";
#endif
  // A read (a reading connection) and a write (the writer) are both caught.
  const std::pair<const char*, std::function<bool()>> uses[] = {
      {"read", [&] { return count(); }},
      {"write", [&] { return insert(); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(use());
    EXPECT_DEATH(
        {
          const consolePageOnZone mark("/admin/players/5");
          use();
        },
        "Database read on a zone task by the page /admin/players/5");
    {
      const consolePageOnZone mark("/admin/players/5");
      // Another thread (the request side) is not marked.
      bool ok = false;
      std::thread([&] { ok = use(); }).join();
      EXPECT_TRUE(ok);
    }
    EXPECT_TRUE(use());
  }
}

}  // namespace
}  // namespace qv
