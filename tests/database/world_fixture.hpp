/*
 * Opens a world database with the project's migrations for each test and closes it again before
 * the handle is released and the directory is torn down; derived tests write through world.writer
 * and read through db.
 */
#pragma once
// A fresh world database in a temporary directory, opened as the server opens it.
#include "database/database.hpp"

#include "database_fixture.hpp"

namespace qv {

struct worldTest : tempDirTest {
  worldDatabase world;
  std::shared_ptr<database> db;

  void SetUp() override {
    tempDirTest::SetUp();
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    ASSERT_TRUE(tree) << tree.error();
    openDatabaseOptions o;
    o.migrations = *tree;
    o.dataDir = (dir / "data").string();
    auto opened = openDatabase(world, o);
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  void TearDown() override {
    EXPECT_FALSE(closeDatabase(world));
    db.reset();
    tempDirTest::TearDown();
  }

  int count(const std::string& sql) {
    auto n = db->queryValue<int>(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error();
    // -1 stands for a failed query or a NULL result, which no real count gives.
    return n ? n->value_or(-1) : -1;
  }
};

}  // namespace qv
