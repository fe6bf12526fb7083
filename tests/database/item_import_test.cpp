// The console's import of unassigned items, read and checked again inside
// the item write's transaction, against a real world database file.
#include "database/item_records.hpp"

#include "gamedata/load.hpp"
#include "world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Stores a small set of items, then lets a test change the database between read(), which uses its
// own connection, and recheck(), which runs inside the writer's transaction.
class ItemImportTest : public worldTest {
 protected:
  gameContent content;
  void SetUp() override {
    worldTest::SetUp();
    Item& bag = content.ItemRecords.emplace_back();
    bag.RecordType = itemRecordType;
    bag.ID = 500;
    bag.HeaderWords = {51017, 0, 0, 0};
    bag.Stats.Pairs.push_back(ItemStat{30, 9});
    // The index keeps the address of the record, so the record must stay in place for as long as
    // the content is used.
    content.ItemsByID[500] = &bag;
    // An unassigned backpack (1) holding item 2 in its slot 4, and an
    // unassigned plain item (3).
    ASSERT_FALSE(
        db->exec("INSERT INTO items (id, type, template, quality, count) VALUES "
                 "(1, 51017, 500, 1, 1), (2, 51022, 502, 1, 1), (3, 51022, 502, 1, 1)"));
    ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (2, 1, 4)"));
  }
  result<itemImport> read(std::vector<std::uint32_t> ids) {
    auto s = db->connect();
    if (!s) return fail(s.error());
    return readUnassignedItems(*s, content, ids);
  }
  error recheck(itemImport& import) {
    // An error returned by persist() becomes the result of the commit, which is how the tests see
    // why a write was refused.
    databaseWriteFn write([&](transaction& tx) { return import.persist(tx); });
    return world.writer.commit(write);
  }
};

TEST_F(ItemImportTest, AContainerComesWithItsContents) {
  auto import = read({1, 3});
  ASSERT_TRUE(import) << import.error();
  // Two ids were asked for, but item 2 comes along as the content of item 1.
  EXPECT_EQ(import->records.size(), 3u);
  // Slot names count from one while the stored slot counts from zero, so the row's slot 4 appears
  // as slot_5.
  EXPECT_EQ(import->records.at(1).Slots.at("slot_5"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(import->records.at(1).Slots.size(), 21u);
  EXPECT_TRUE(import->records.at(3).Slots.empty());
  // Only the contained item has a placement; the two roots lie in no container.
  ASSERT_EQ(import->placements.size(), 1u);
  EXPECT_EQ(import->placements.at(2).Backpack, 1u);
  EXPECT_EQ(import->placements.at(2).Slot, 4u);
  EXPECT_FALSE(recheck(*import)) << "nothing changed";

  // Item 2 lies in a backpack, so it can't be imported as a root of its own.
  auto inside = read({2});
  ASSERT_FALSE(inside);
  EXPECT_TRUE(is(inside.error(), itemAlreadyAssigned()));
  EXPECT_EQ(inside.error().message(), "item 2: item is already assigned");
  auto missing = read({9});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), noRows()));
}

TEST_F(ItemImportTest, ChangesBeforeTheWriteFailIt) {
  struct changeCase {
    const char* name;
    const char* sql;
    std::string want;
  };
  // Each change is made after a successful read, so only the second check inside the transaction
  // can notice it. The wanted text also tells which check caught it: the item's own row, its
  // location, or the contents of the container.
  for (const auto& c : std::vector<changeCase>{
           {"a count", "UPDATE items SET count = 2 WHERE id = 3",
            "unassigned item 3 changed before ownership was committed"},
           {"contents added", "INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (3, 1, 0)",
            "item 3: item is already assigned"},
           {"contents moved", "UPDATE item_locations SET slot = 5 WHERE item_id = 2",
            "unassigned container contents changed before ownership was committed"},
       }) {
    SCOPED_TRACE(c.name);
    auto import = read({1, 3});
    ASSERT_TRUE(import) << import.error();
    ASSERT_FALSE(db->exec(c.sql));
    EXPECT_EQ(recheck(*import).message(), c.want);
    // Puts the starting rows back so that the next case doesn't inherit this one's change.
    ASSERT_FALSE(
        db->exec("DELETE FROM item_locations; DELETE FROM items;"
                 "INSERT INTO items (id, type, template, quality, count) VALUES "
                 "(1, 51017, 500, 1, 1), (2, 51022, 502, 1, 1), (3, 51022, 502, 1, 1);"
                 "INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (2, 1, 4)"));
  }
  // An item added to the container (not a root) shows as changed contents.
  auto import = read({1});
  ASSERT_TRUE(import) << import.error();
  // Item 3 isn't among the requested ids this time, so the same insert is reported as changed
  // contents and not as an assigned item.
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (3, 1, 0)"));
  EXPECT_EQ(recheck(*import).message(), "unassigned container contents changed before ownership was committed");
}

}  // namespace
}  // namespace qv
