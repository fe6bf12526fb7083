// The console's item snapshot read from a real world file, the same
// locations from a zone's memory, the import of unassigned items into a
// zone's edit, and the write of a new item that belongs to nobody.
#include "console/item_admin.hpp"

#include "items/item_tables.hpp"
#include "world/item_commit.hpp"

#include "../world/item_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Checks how the console tells where each item lies, and how it stores or imports items that
// belong to nobody. The helpers write rows straight into the database: storeItem puts down an item
// without a place, place files it under one owner column, and snapshot reads the result back
// through adminItems. The zone tests fill players, corpses and world items in memory instead and
// expect labels in the same form. The import tests need both sides, because items the zone already
// holds are left out of what is read from the database.
class ItemAdminTest : public itemTest {
 protected:
  void storePlayer(std::uint32_t id, const std::string& name) {
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, name));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
  }
  void storeItem(const ownedItem& i) {
    // The slot in i is not stored, because an item row has no place of its own. Item 13 is stored
    // from slot 0 and read back in slot 64, which place gave it.
    ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, ?, ?, ?, ?, ?)",
                          i.ID, i.Type, i.Template, i.Quality, i.Count, i.Ammo));
  }
  // One location row; `column` names its owner column.
  void place(std::uint32_t item, const std::string& column, std::uint32_t owner, std::uint32_t slot,
             const std::string& reclaimAt = "") {
    // A column name cannot be bound as a parameter, so it is formatted into the statement together
    // with the reclaim time. Item, owner and slot are bound to the question marks, and an empty
    // reclaimAt becomes NULL.
    ASSERT_FALSE(db->exec(fmt::format("INSERT INTO item_locations (item_id, {}, slot, reclaim_at) VALUES (?, ?, ?, {})",
                                      column, reclaimAt.empty() ? "NULL" : "'" + reclaimAt + "'"),
                          item, owner, slot));
  }
  itemAdminSnapshot snapshot() {
    auto s = adminItems(*db, content);
    // ASSERT needs a function that returns void, so a failure is only recorded here and the caller
    // goes on with an empty snapshot.
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : itemAdminSnapshot{};
  }
  int locationCount(std::uint32_t item) {
    return count(fmt::format("SELECT count(*) FROM item_locations WHERE item_id = {}", item));
  }
  long lastItemID() { return count("SELECT last_item_id FROM world WHERE id = 1"); }
};

TEST_F(ItemAdminTest, TheSnapshotLabelsEveryPlaceAndRebuildsAnInventory) {
  storePlayer(5, "Hale");
  storePlayer(6, "Mora");
  for (const ownedItem& i :
       {plain(1, 1), plain(2, 64), plain(3, 93), plain(4, 0), plain(5, 70), backpack(6, 3), plain(7, 0), plain(8, 0),
        plain(9, 0), plain(10, 0), plain(11, 0), backpack(12, 0), plain(13, 0)})
    storeItem(i);
  // Carried slots are numbered from 64: 64 reads inventory_slot_1 and 93 reads inventory_slot_30,
  // the slot minus 63. Slot 1 lies below that range and takes its label from equipmentSlotLabels.
  place(1, "player_id", 5, 1);
  place(2, "player_id", 5, 64);
  place(3, "player_id", 5, 93);
  place(4, "bank_player_id", 5, 0);
  // By its slot alone this item would read inventory_slot_7, 70 minus 63, but the reclaim time
  // takes precedence.
  place(5, "player_id", 5, 70, "2026-12-16T20:00:00Z");
  place(6, "bank_player_id", 5, 3);  // a container in the bank
  place(7, "backpack_id", 6, 0);     // inside it
  // Corpses and mission floors need rows this test does not build.
  ASSERT_FALSE(db->exec("PRAGMA foreign_keys = OFF"));
  place(8, "corpse_id", 1000001, 0);
  place(9, "mission_id", 77, 0);
  ASSERT_FALSE(db->exec("PRAGMA foreign_keys = ON"));
  place(10, "resource_id", 4242, 0);
  place(13, "player_id", 6, 64);
  // 11 and the empty container 12 belong to nobody.

  const itemAdminSnapshot s = snapshot();
  EXPECT_EQ(s.names, (std::map<std::uint32_t, std::string>{{5, "Hale"}, {6, "Mora"}}));
  ASSERT_EQ(s.records.size(), 13u);
  // Each location is the owning player, the container and the label. Item 7 names no player in its
  // own row: owner 5 is found through backpack 6, which lies in that player's bank. Bank and
  // container labels count from 1, so slot 0 reads slot_1, while a corpse keeps the stored number
  // and reads slot_0.
  const std::map<std::uint32_t, itemLocation> want{
      {1, {5, 0, equipmentSlotLabels().at(1)}},
      {2, {5, 0, "inventory_slot_1"}},
      {3, {5, 0, "inventory_slot_30"}},
      {4, {5, 0, "Bank, slot_1"}},
      {5, {5, 0, "Reclaim"}},
      {6, {5, 0, "Bank, slot_4"}},
      {7, {5, 6, "Container 6, slot_1"}},
      {8, {0, 0, "NPC corpse 1000001, slot_0"}},
      {9, {0, 0, "Mission 77 floor"}},
      {10, {0, 0, "World resource 4242"}},
      {11, {0, 0, ""}},
      {12, {0, 0, ""}},
      {13, {6, 0, "inventory_slot_1"}},
  };
  EXPECT_EQ(s.locations, want);
  EXPECT_EQ(s.records.at(6).Slots.size(), 21u);
  EXPECT_EQ(s.records.at(6).Slots.at("slot_1"), std::optional<std::uint32_t>(7));
  EXPECT_EQ(s.records.at(12).Slots, emptyContainerSlots()) << "a fresh container lists 21 empty places";
  EXPECT_TRUE(s.records.at(11).Slots.empty());
  EXPECT_EQ(s.placements.at(11), itemPlacement{});
  EXPECT_EQ(s.placements.at(5).ReclaimAt, "2026-12-16T20:00:00Z");

  const playerInventory inv = inventory(s, 5);
  std::vector<std::uint32_t> items, bank;
  for (const auto& i : inv.Items) items.push_back(i.ID);
  for (const auto& i : inv.Bank) bank.push_back(i.ID);
  EXPECT_EQ(items, (std::vector<std::uint32_t>{1, 2, 3})) << "the reclaim entry is left out";
  // Item 7 is not listed with the bank although its backpack lies there; it appears under
  // Containers, keyed by the backpack's id.
  EXPECT_EQ(bank, (std::vector<std::uint32_t>{4, 6}));
  ASSERT_EQ(inv.Containers.size(), 1u);
  EXPECT_EQ(inv.Containers.at(6), (std::vector<ownedItem>{plain(7, 0)}));
  EXPECT_TRUE(inventory(s, 6).Containers.empty());
  EXPECT_EQ(inventory(s, 6).Items, (std::vector<ownedItem>{plain(13, 64)}));
}

TEST_F(ItemAdminTest, AnEmptyWorldGivesOnlyNames) {
  storePlayer(5, "Hale");
  const itemAdminSnapshot s = snapshot();
  EXPECT_TRUE(s.records.empty());
  EXPECT_TRUE(s.locations.empty());
  EXPECT_TRUE(s.placements.empty());
  EXPECT_EQ(s.names.size(), 1u);
}

// Item 1 is a plain item, so its record offers no slots even though a row files item 2 in it. The
// label still follows that row, and the owner is 0 because item 1 has no place itself.
TEST_F(ItemAdminTest, AnItemFiledInsideANonContainerStillShowsWhereItLies) {
  storeItem(plain(1, 0));
  storeItem(plain(2, 0));
  place(2, "backpack_id", 1, 0);
  const itemAdminSnapshot s = snapshot();
  EXPECT_TRUE(s.records.at(1).Slots.empty());
  EXPECT_EQ(s.locations.at(2), (itemLocation{0, 1, "Container 1, slot_1"}));
}

TEST_F(ItemAdminTest, ZoneMemoryGivesTheSameLabels) {
  playerInventory inv;
  inv.Items = {plain(1, 2), plain(2, 64), backpack(3, 93)};
  // Slot 101 reads slot_102, one above its number. In the same way slot 20 of the backpack below
  // reads slot_21, the last of its 21 places.
  inv.Bank = {plain(4, 101)};
  inv.Reclaim = {reclaimItem{.Item = plain(5, 65), .AvailableAt = now()}};
  inv.Containers[3] = {plain(6, 20)};
  inv.LastID = 6;
  addPlayer(5, inv);
  zone->items[5] = recordItem(content, plain(5, 65), {});
  auto npc = addNPC(1000001);
  npc->corpse = box<npcCorpse>::of(npcCorpse{.items = {plain(7, 0)}});
  zone->items[7] = recordItem(content, plain(7, 0), {});
  zone->items[8] = recordItem(content, plain(8, 0), {});
  zone->items[9] = recordItem(content, plain(9, 0), {});
  zone->worldItems[8] = worldItem{.mission = 77};
  zone->worldItems[9] = worldItem{.resource = 4242};

  const std::map<std::uint32_t, itemLocation> want{
      {1, {5, 0, equipmentSlotLabels().at(2)}},
      {2, {5, 0, "inventory_slot_1"}},
      {3, {5, 0, "inventory_slot_30"}},
      {4, {5, 0, "Bank, slot_102"}},
      {5, {5, 0, "Reclaim"}},
      {6, {5, 3, "Container 3, slot_21"}},
      {7, {0, 0, "NPC corpse 1000001, slot_0"}},
      {8, {0, 0, "Mission 77 floor"}},
      {9, {0, 0, "World resource 4242"}},
  };
  EXPECT_EQ(itemLocations(*zone), want);
}

TEST_F(ItemAdminTest, AnUnassignedItemIsStoredAloneAndRaisesTheLastID) {
  auto write = std::make_shared<unassignedItemWrite>();
  write->id = 40;
  write->record = recordItem(content, plain(40, 0), {});
  write->content = &content;
  ASSERT_FALSE(world.writer.commit(write));
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 40 AND template = 502"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM item_locations"), 0);
  EXPECT_EQ(lastItemID(), 40);

  // The same write object is committed again under another id. The last id is raised but not
  // lowered, so after id 12 it is still 40.
  write->id = 12;
  ASSERT_FALSE(world.writer.commit(write)) << "a lower id is fine";
  EXPECT_EQ(lastItemID(), 40);

  const error again = world.writer.commit(write);
  EXPECT_TRUE(again) << "the id exists";

  auto bad = std::make_shared<unassignedItemWrite>();
  bad->id = 41;
  bad->record = recordItem(content, plain(41, 0), {});
  // The count is the one thing wrong with this record. The refusal must leave nothing behind: no
  // row 41, and a last id still at 40.
  bad->record.Count = 0;
  bad->content = &content;
  EXPECT_TRUE(world.writer.commit(bad)) << "an item of count 0 is no valid instance";
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 41"), 0);
  EXPECT_EQ(lastItemID(), 40);
}

TEST_F(ItemAdminTest, AnImportTakesOnlyWhatTheZoneLacks) {
  playerInventory inv;
  inv.Items = {plain(1, 64)};
  inv.LastID = 1;
  addPlayer(5, inv);
  storePlayer(5, "Player 5");
  storeItem(plain(1, 64));
  place(1, "player_id", 5, 64);
  storeItem(backpack(10, 0));
  storeItem(plain(11, 0));
  place(11, "backpack_id", 10, 6);
  storeItem(plain(12, 0));

  const auto queriesBefore = db->queries();
  // Two things are checked: the result holds no error, and the pointer inside it is null because
  // the zone already has item 1.
  auto none = importItems(*zone, {1, 1});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(db->queries(), queriesBefore) << "nothing to import reads nothing";

  auto got = importItems(*zone, {12, 1, 10, 12});
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->roots, (std::vector<std::uint32_t>{10, 12})) << "ascending, each once, held ones left out";
  // Item 11 was not asked for and is no root, yet it comes along as the content of backpack 10.
  // Its stored slot 6 becomes the key slot_7 and stays 6 in the placement.
  EXPECT_EQ((*got)->records.at(10).Slots.at("slot_7"), std::optional<std::uint32_t>(11));
  EXPECT_EQ((*got)->placements.at(11).Slot, 6u);

  itemStore store;
  // The last id starts below the imported ids to show that it rises to the highest of them. The
  // three items are 10, 11 and 12.
  store.LastID = 3;
  includeImported(store, *got);
  EXPECT_EQ(store.LastID, 12u);
  EXPECT_EQ(store.Items.size(), 3u);
  EXPECT_EQ(store.imported, *got);

  auto inside = importItems(*zone, {11});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "item 11: item is already assigned") << "only whole containers";
  auto unknown = importItems(*zone, {99});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), noRows()));
}

// Two zones reach for the same unassigned item at once: each imports it
// and writes its player's inventory with it; only the first write commits.
// A change to the unassigned row between an import and its write fails the
// write the same way.
TEST_F(ItemAdminTest, OfTwoRacingImportsOnlyOneCommits) {
  worldServices services;
  services.db = db;
  services.databaseWriter = world.writer;
  services.clock = &clk;
  services.statTables = zone->statTables;
  services.content = &content;
  auto other = newZone(services, 0, wallTime{}, 0, wallTime{});
  storePlayer(5, "Player 5");
  storePlayer(6, "Player 6");
  addPlayer(5, {});
  // addPlayer works on the fixture's zone, so the two zones trade places while player 6 is added
  // and then trade back.
  std::swap(zone, other);
  addPlayer(6, {});
  std::swap(zone, other);
  storeItem(plain(50, 0));
  storeItem(plain(51, 0));
  ASSERT_FALSE(db->exec("UPDATE world SET last_item_id = 51 WHERE id = 1"));

  const auto take = [&](server& z, std::uint32_t player, std::uint32_t item,
                        const std::shared_ptr<itemImport>& imported) -> error {
    playerInventory next;
    next.Items = {plain(item, 64)};
    next.LastID = item;
    const character& c = *z.characters.at(player);
    auto store = itemStoreOf(z, c, next);
    if (!store) return store.error();
    includeImported(*store, imported);
    return writeItemStore(z, std::move(*store));
  };
  // Both imports run before either write, so both find item 50 without an owner and succeed. The
  // conflict appears only at the second commit.
  auto first = importItems(*zone, {50});
  auto second = importItems(*other, {50});
  ASSERT_TRUE(first && *first && second && *second);
  ASSERT_FALSE(take(*zone, 5, 50, *first));
  const auto itemsBefore = other->items;
  const error lost = take(*other, 6, 50, *second);
  EXPECT_EQ(lost.message(), "item 50: item is already assigned");
  EXPECT_EQ(other->items, itemsBefore) << "the refused zone keeps its state";
  EXPECT_EQ(count("SELECT player_id FROM item_locations WHERE item_id = 50"), 5);

  auto late = importItems(*other, {51});
  ASSERT_TRUE(late && *late);
  // Item 51 still belongs to nobody here, so the refusal rests on the changed row and not on an
  // owner, and no location is written.
  ASSERT_FALSE(db->exec("UPDATE items SET quality = 2 WHERE id = 51"));
  EXPECT_EQ(take(*other, 6, 51, *late).message(), "unassigned item 51 changed before ownership was committed");
  EXPECT_EQ(locationCount(51), 0);
}

TEST_F(ItemAdminTest, AnImportOfContentsOfANonContainerFails) {
  storeItem(plain(1, 0));
  storeItem(plain(2, 0));
  place(2, "backpack_id", 1, 0);
  auto got = importItems(*zone, {1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "item 2 lies in item 1, which is not a portable container");
}

}  // namespace
}  // namespace qv
