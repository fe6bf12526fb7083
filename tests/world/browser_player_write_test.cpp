// New players with their starting equipment: the items a character is
// given, the rows one write stores, and what a failing write leaves behind.
#include "database/database_writer.hpp"
#include "database/identities.hpp"
#include "database/users.hpp"
#include "support/shipped_content.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Follows a new player from memory to the database. soldier() builds a character from the
// fixture's tables, browserStartingItems gives it an inventory with ids drawn from the shared
// counter, prepareBrowserPlayerWrite turns it into a write, and world.writer.commit stores that
// write. The tests then query the rows directly. Each one sets ids.items before asking for items,
// because the expected ids are counted from that value.
struct BrowserPlayerWrite : worldTest {
  statContent tables;
  worldIdentities ids;

  void SetUp() override {
    worldTest::SetUp();
    // Entry 1 matches the breed soldier() puts into the appearance. It has to be filled before
    // soldier() runs, which passes these tables to the stats and health calculations.
    tables.breedBase[1] = {6, 6, 6, 6, 6, 6};
  }

  character soldier(std::uint32_t id, std::uint16_t side = 2) {
    character c;
    c.id = id;
    c.name = "Recruit" + std::to_string(id);
    c.playfield = 705;
    c.position = {960, 16.5f, 510};
    c.rotation = {0, 0, 0, 1};
    c.appearance = packed(appearanceFields{.Race = 1, .Fatness = 1, .Breed = 1, .Sex = 2, .Side = side, .Head = 0});
    c.level = 1;
    c.profession = 1;
    c.running = true;
    c.stats = defaultCharacterStats(tables, 1);
    // Comes last because maximumHealth is given the character itself, with level, profession and
    // stats already set.
    c.health = maximumHealth(tables, c);
    return c;
  }
};

TEST_F(BrowserPlayerWrite, StartingItemsFillInventorySlotsWithFreshIds) {
  // The counter holds the last id handed out, so 500 makes the first item 501 and the seventh 507.
  ids.items = 500;
  character c = soldier(7);
  ASSERT_FALSE(browserStartingItems(ids, shippedContent(), c));
  ASSERT_TRUE(c.inventory);
  const auto& items = c.inventory->Items;
  // The order counts: the template at index i must get id 501 + i and slot 64 + i, so the seven
  // items fill slots 64 to 70.
  const std::uint32_t want[] = {116628, 116629, 116693, 121569, 29092, 99719, 29426};
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].ID, 501 + i);
    EXPECT_EQ(items[i].Template, want[i]);
    EXPECT_EQ(items[i].Slot, 64 + i);
    EXPECT_EQ(items[i].Type, shippedContent().item(want[i])->Kind());
    // A template without a quality is expected to give an item of quality 0.
    EXPECT_EQ(items[i].Quality, shippedContent().item(want[i])->Quality.value_or(0));
    EXPECT_EQ(items[i].Count, i == 0 ? 25 : i == 1 ? 3 : 1);
    EXPECT_EQ(items[i].Ammo, 0u);
  }
  EXPECT_EQ(c.inventory->LastID, 507u);
  EXPECT_EQ(ids.items.load(), 507u);

  // Every profession and side: one item per template, slots without gaps.
  for (std::uint16_t profession = 1; profession <= 12; ++profession) {
    // The counter is not reset between these 36 combinations, so the ids run on and the last one
    // is compared with LastID, not with a fixed number.
    for (std::uint16_t side = 0; side <= 2; ++side) {
      character other = soldier(8, side);
      other.profession = profession;
      ASSERT_FALSE(browserStartingItems(ids, shippedContent(), other)) << profession << "/" << side;
      const auto& list = other.inventory->Items;
      ASSERT_FALSE(list.empty());
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Slot, 64 + i);
      EXPECT_EQ(list.back().ID, other.inventory->LastID);
    }
  }

  // Leaves a single id, 0xFFFFFFFF, before the 32-bit counter runs out, while this soldier needs
  // seven like the first one.
  ids.items = 0xFFFFFFFEu;
  character late = soldier(9);
  const error err = browserStartingItems(ids, shippedContent(), late);
  EXPECT_TRUE(is(err, identitiesExhausted())) << err.message();
  EXPECT_EQ(err.message(), "entity identities exhausted");
}

TEST_F(BrowserPlayerWrite, StoresTheRecordItsItemsAndRaisesTheWorldCounters) {
  ids.items = 900;
  character c = soldier(42);
  ASSERT_FALSE(browserStartingItems(ids, shippedContent(), c));
  const blob salt = {1, 2, 3};
  const blob hash = {4, 5, 6, 7};
  browserPlayerWrite write = prepareBrowserPlayerWrite(tables, c, salt, hash);
  // The snapshot does not follow the live character.
  c.name = "Changed";
  // Had the write shared this inventory, the item count below would be 0, not 7.
  c.inventory->Items.clear();
  ASSERT_FALSE(world.writer.commit(write));

  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(verifyRow(*tx, "characters", 42, recordColumns(), recordValues(write.record)));
    auto stored = tx->queryValue<std::string>("SELECT name FROM characters WHERE id=42");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value_or(""), "Recruit42");
    // Salt and hash are joined in that order, 010203 then 04050607, so swapped columns would show.
    auto password =
        tx->queryValue<std::string>("SELECT hex(password_salt) || hex(password_hash) FROM characters WHERE id=42");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->value_or(""), "01020304050607");
  }
  EXPECT_EQ(count("SELECT count(*) FROM players WHERE id=42"), 1);
  // The slot condition ties each id to its place: 901 gives 63 + 901 - 900 = 64, and 907 gives 70.
  // An item in a wrong slot lowers the count.
  EXPECT_EQ(count("SELECT count(*) FROM items i JOIN item_locations l ON l.item_id=i.id "
                  "WHERE l.player_id=42 AND l.slot=63+i.id-900 AND i.ammo=0"),
            7);
  EXPECT_EQ(count("SELECT count FROM items WHERE id=901"), 25);
  EXPECT_EQ(count("SELECT last_character_id FROM world"), 42);
  EXPECT_EQ(count("SELECT last_item_id FROM world"), 907);
}

TEST_F(BrowserPlayerWrite, AFailureLeavesNothingOfThePlayer) {
  // An item id that is taken already: the characters and players rows of
  // the same write go too.
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (903, 51005, 116628, 1, 1)"));
  // The items get ids 901 to 907, so the third one collides with the row inserted above.
  ids.items = 900;
  character c = soldier(5);
  ASSERT_FALSE(browserStartingItems(ids, shippedContent(), c));
  browserPlayerWrite write = prepareBrowserPlayerWrite(tables, c, {}, {});
  const error err = world.writer.commit(write);
  EXPECT_TRUE(is(err, constraintFailed())) << err.message();
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM players"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM item_locations"), 0);
  // The world counter must be undone as well, not just the inserted rows.
  EXPECT_EQ(count("SELECT last_character_id FROM world"), 0);

  // Player ids end at 999,999, and a visitor's reservation leaves the last
  // 100,000 to named characters: it fails and takes nothing.
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 999999"));
  playerIDReservation reservation;
  const error exhausted = world.writer.commit(reservation);
  EXPECT_TRUE(is(exhausted, playerIdentitiesReserved()));
  EXPECT_EQ(exhausted.message(), "player identities left are kept for named characters");
  // A refused reservation leaves the id at 0, and the same object can be committed again below.
  EXPECT_EQ(reservation.id, 0u);
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 11"));
  ASSERT_FALSE(world.writer.commit(reservation));
  EXPECT_EQ(reservation.id, 12u);
  // Reserving raises the counter from 11 to 12 but creates no character row.
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);
}

}  // namespace
}  // namespace qv
