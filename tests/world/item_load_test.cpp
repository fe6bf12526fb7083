// The start-up item load: every stored location routed into the item store,
// the raw image checked and installed by loadItems.
#include "world/item_load.hpp"

#include "database/value_forms.hpp"
#include "item_fixture.hpp"
#include "missions/mission_store.hpp"
#include "world/character_record.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv {
namespace {

// Prepares what stored rows may refer to: a mission key template, nanos 200 and 300, and world
// resources 9 and 12. Tests that need an unknown resource use ids outside that pair, such as 13
// and 14, so adding resources here can make those cases pass the load.
class ItemLoadTest : public itemTest {
 protected:
  void SetUp() override {
    itemTest::SetUp();
    addTemplate(missionKeyTemplate, missionKeyIdentity, 0);
    for (std::uint32_t id : {200u, 300u}) {
      Item& nano = content.ItemRecords.emplace_back();
      nano.ID = id;
      content.NanosByID[id] = &nano;
    }
    zone->worldResources = std::make_shared<const std::map<std::uint32_t, worldResource>>(
        std::map<std::uint32_t, worldResource>{{9, {}}, {12, {}}});
  }

  // Commits only when fn returns no error. A failed assertion leaves just this helper, so the
  // calling test carries on with the failure recorded.
  void inTransaction(const std::function<error(transaction&)>& fn) {
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_FALSE(fn(*tx));
    ASSERT_FALSE(tx->commit());
  }
  void exec(const std::string& sql) { ASSERT_FALSE(db->exec(sql)) << sql; }

  // The stored player 7 and an NPC whose corpse may hold items.
  std::shared_ptr<character> storePlayerAndCorpse(bool hasCorpse) {
    // The player is needed twice: addPlayer puts the character into the zone, where loadItems
    // installs the inventory, and insertPlayerRecord stores the row that item locations name as
    // owner. The NPC is stored with or without a corpse under the id that corpse_id uses.
    auto player = addPlayer(7, playerInventory{});
    inTransaction([&](transaction& tx) {
      if (auto err = insertPlayerRecord(tx, record(*zone->statTables, *player))) return err;
      npcState corpse;
      corpse.Character.Profile.ID = 1'000'000;
      corpse.Character.Profile.Name = "Fallen";
      corpse.Character.Position.Rotation = {0, 0, 0, 1};
      corpse.HasCorpse = hasCorpse;
      return writeNPCState(tx, corpse, nullptr);
    });
    return player;
  }
  // Writes the item's own row and no location, so the item lies nowhere until a test adds a row to
  // item_locations.
  void item(std::uint32_t id, std::uint32_t type, std::uint32_t templateID) {
    exec(fmt::format("INSERT INTO items (id, type, template, quality, count) VALUES ({}, {}, {}, 1, 1)", id, type,
                     templateID));
  }
};

TEST_F(ItemLoadTest, AnEmptyDatabaseGivesAnEmptyStore) {
  // A leftover placement from before the read. readItems has to replace the zone's placements and
  // not add to them, which the last check shows by finding the map empty.
  zone->itemPlacements[5] = itemPlacement{};
  auto store = readItems(*zone);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->LastID, 0u);
  EXPECT_TRUE(store->Items.empty() && store->Players.empty() && store->Corpses.empty() && store->WorldItems.empty() &&
              store->DepletedResources.empty());
  EXPECT_TRUE(zone->itemPlacements.empty());
}

TEST_F(ItemLoadTest, EveryStoredLocationIsRoutedIntoTheStore) {
  auto player = storePlayerAndCorpse(true);
  // Set above the highest stored item id, 15, so the expected 20 can come only from this column
  // and not from counting or scanning the items. It later shows up as LastID in the store and the
  // inventory, and as the zone's nextItem.
  exec("UPDATE world SET last_item_id = 20");
  exec(
      "UPDATE players SET credits = 250, map_options = 1, map_area_1 = 2, map_area_2 = 3, clan_tokens = 4, "
      "syndicate_tokens = 5 WHERE id = 7");
  // Inserted as 300, 200 and expected back as 200, 300, so the result does not depend on insertion
  // order.
  exec("INSERT INTO learned_nanos (player_id, nano_id) VALUES (7, 300), (7, 200)");
  for (std::uint32_t id : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}) item(id, 51022, plainTemplate);
  item(6, 51017, backpackTemplate);
  item(15, missionKeyIdentity, missionKeyTemplate);
  acceptedMission m;
  // The mission has the same id as its key, item 15. That key is carried in slot 66, while item 9
  // lies in the mission's world through mission_id 15.
  m.id = 15;
  m.owner = 7;
  m.layout = {1};
  inTransaction([&](transaction& tx) { return insertMission(tx, m); });
  // The time is checked in two forms: the placement keeps this exact text, while the inventory's
  // reclaim entry holds the parsed time. The half second shows that fractions survive the parsing.
  const std::string reclaimAt = "2026-12-14T20:00:00.5Z";
  exec(
      fmt::format("INSERT INTO item_locations (item_id, player_id, bank_player_id, backpack_id, corpse_id, mission_id, "
                  "resource_id, position_x, position_y, position_z, slot, reclaim_at) VALUES "
                  "(1, 7, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 2, NULL), (2, 7, NULL, NULL, NULL, NULL, NULL, 0, 0, "
                  "0, 64, NULL), "
                  "(3, 7, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 93, NULL), (4, NULL, 7, NULL, NULL, NULL, NULL, 0, 0, "
                  "0, 0, NULL), "
                  "(5, NULL, 7, NULL, NULL, NULL, NULL, 0, 0, 0, 101, NULL), (6, 7, NULL, NULL, NULL, NULL, NULL, 0, "
                  "0, 0, 65, NULL), "
                  "(7, NULL, NULL, 6, NULL, NULL, NULL, 0, 0, 0, 20, NULL), (8, 7, NULL, NULL, NULL, NULL, NULL, 0, 0, "
                  "0, 70, '{}'), "
                  "(9, NULL, NULL, NULL, NULL, 15, NULL, 1.5, 2.5, 3.5, 0, NULL), "
                  "(10, NULL, NULL, NULL, NULL, NULL, 9, 4, 5, 6, 0, NULL), "
                  "(11, NULL, NULL, NULL, 1000000, NULL, NULL, 0, 0, 0, 3, NULL), (15, 7, NULL, NULL, NULL, NULL, "
                  "NULL, 0, 0, 0, 66, NULL)",
                  reclaimAt));
  exec("INSERT INTO resource_depletions (resource_id) VALUES (12)");

  auto store = readItems(*zone);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->LastID, 20u);
  const playerInventory& stored = store->Players.at(7);
  EXPECT_EQ(stored.Credits, 250u);
  EXPECT_EQ(stored.MapFlags, (std::array<std::uint32_t, 3>{1, 2, 3}));
  EXPECT_EQ(stored.ClanTokens, 4u);
  EXPECT_EQ(stored.SyndicateTokens, 5u);
  EXPECT_EQ(stored.LearnedNanos, (std::vector<std::uint32_t>{200, 300}));
  EXPECT_EQ(stored.LastID, 20u);
  // Keeps the order of the list, so the comparisons check that too: carried items come by id and
  // not by slot, with item 6 in slot 65 after item 3 in slot 93.
  const auto slots = [](const std::vector<ownedItem>& items) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // id, slot
    for (const auto& item : items) out.emplace_back(item.ID, item.Slot);
    return out;
  };
  // Equipment slot 2, the general inventory's first and last, a backpack, a
  // key; a reclaim entry does not take its slot.
  EXPECT_EQ(slots(stored.Items),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 64}, {3, 93}, {6, 65}, {15, 66}}));
  EXPECT_EQ(slots(stored.Bank), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 0}, {5, 101}}));
  EXPECT_EQ(slots(stored.Containers.at(6)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 20}}));
  EXPECT_EQ(
      stored.Items[0],
      (ownedItem{.ID = 1, .Type = 51022, .Template = plainTemplate, .Quality = 1, .Slot = 2, .Count = 1, .Ammo = 0}));
  ASSERT_EQ(stored.Reclaim.size(), 1u);
  EXPECT_EQ(stored.Reclaim[0].Item.ID, 8u);
  // The entry remembers slot 70 although the item is not among the carried ones.
  EXPECT_EQ(stored.Reclaim[0].Item.Slot, 70u);
  EXPECT_EQ(stored.Reclaim[0].AvailableAt, parseRFC3339(reclaimAt).value());
  // The live container record lists its contents by label, as every write leaves it.
  const slotLabelMap& inside = store->Items.at(6).Slots;
  // The record has a label for each of the slots 0 to 20, filled or not, which makes 21. Labels
  // count from one, so item 7 in slot 20 is found under slot_21.
  EXPECT_EQ(inside.size(), 21u);
  EXPECT_EQ(inside.at("slot_21"), std::optional<std::uint32_t>(7));
  // A world item names either a mission or a resource and has 0 for the other; its position comes
  // from the location row.
  EXPECT_EQ(store->WorldItems.at(9), (worldItem{.mission = 15, .resource = 0, .position = {1.5, 2.5, 3.5}}));
  EXPECT_EQ(store->WorldItems.at(10), (worldItem{.mission = 0, .resource = 9, .position = {4, 5, 6}}));
  ASSERT_EQ(store->Corpses.at(1'000'000).size(), 1u);
  EXPECT_EQ(
      store->Corpses.at(1'000'000)[0],
      (ownedItem{.ID = 11, .Type = 51022, .Template = plainTemplate, .Quality = 1, .Slot = 3, .Count = 1, .Ammo = 0}));
  EXPECT_EQ(store->DepletedResources, (std::map<std::uint32_t, bool>{{12, true}}));
  // readItems fills the zone's placements itself, besides returning the store. All twelve items
  // have one here, including the reclaim entry, the two world items and the corpse's loot.
  EXPECT_EQ(zone->itemPlacements.size(), 12u);
  EXPECT_EQ(zone->itemPlacements.at(8).ReclaimAt, reclaimAt);
  EXPECT_EQ(zone->itemPlacements.at(4).Bank, 7u);

  // Installed: the player's inventory, the zone's maps, a loaded corpse's loot.
  auto corpse = addNPC(1'000'000);
  corpse->corpse = box<npcCorpse>::of();
  // Emptied so that the count of twelve further down shows loadItems filling the placements again,
  // and not what the earlier read left behind.
  zone->itemPlacements.clear();
  ASSERT_FALSE(loadItems(*zone));
  const playerInventory& inv = *player->inventory;
  EXPECT_EQ(inv.LastID, 20u);
  EXPECT_EQ(inv.Items.size(), 5u);
  EXPECT_EQ(inv.Bank.size(), 2u);
  EXPECT_EQ(inv.Containers.at(6).size(), 1u);
  EXPECT_EQ(inv.Reclaim.size(), 1u);
  // The same inventory as its label form gives back.
  auto viaLabels = inventory(content, references(inv), zone->items, 20);
  ASSERT_TRUE(viaLabels) << viaLabels.error();
  EXPECT_EQ(inv, *viaLabels);
  EXPECT_EQ(zone->nextItem, 20u);
  EXPECT_EQ(zone->items.size(), 12u);
  EXPECT_EQ(zone->depletedResources, (std::set<std::uint32_t>{12}));
  EXPECT_EQ(zone->worldItems.size(), 2u);
  EXPECT_EQ(zone->itemPlacements.size(), 12u);
  EXPECT_EQ(corpse->corpse->items.size(), 1u);
}

// Items of several owners, their rows stored in no particular order, with
// ids missing between them and items that lie nowhere: each owner keeps
// exactly its own, each at its slot.
TEST_F(ItemLoadTest, EveryItemOfManyOwnersIsKept) {
  const std::vector<std::uint32_t> owners = {7, 8, 9};
  std::vector<std::shared_ptr<character>> players;
  for (const std::uint32_t id : owners) players.push_back(addPlayer(id, playerInventory{}));
  inTransaction([&](transaction& tx) -> error {
    for (const auto& p : players)
      if (auto err = insertPlayerRecord(tx, record(*zone->statTables, *p))) return err;
    return {};
  });
  exec("UPDATE world SET last_item_id = 50");
  std::vector<std::uint32_t> ids;
  // Stored from 40 down to 1, without 13 and 27, which gives 38 items. The loop ends when the
  // unsigned id reaches 0, before it could wrap.
  for (std::uint32_t id = 40; id >= 1; --id)
    if (id != 13 && id != 27) ids.push_back(id);
  for (const std::uint32_t id : ids) item(id, 51022, plainTemplate);

  // Owners taken in turn; every fifth item lies nowhere; odd ids are
  // carried, even ones banked.
  using slotList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // id, slot
  std::map<std::uint32_t, slotList> carried, banked;
  std::vector<std::pair<std::uint32_t, std::string>> rows;  // owner, row
  // Walking the ids backwards makes them ascend, so the expected lists are in id order like the
  // loaded ones, and slots are handed out in that order as well.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const std::uint32_t id = *it;
    if (id % 5 == 0) continue;
    // The remainder by three picks the owner: id 1 goes to player 8 at firstInventorySlot, id 7 to
    // the same player one slot further, and id 6 to player 7's bank at slot 0.
    const std::uint32_t owner = owners[id % owners.size()];
    slotList& list = id % 2 ? carried[owner] : banked[owner];
    const std::uint32_t slot =
        id % 2 ? firstInventorySlot + static_cast<std::uint32_t>(list.size()) : static_cast<std::uint32_t>(list.size());
    list.emplace_back(id, slot);
    rows.emplace_back(owner, id % 2 ? fmt::format("({}, {}, NULL, {})", id, owner, slot)
                                    : fmt::format("({}, NULL, {}, {})", id, owner, slot));
  }
  // Stored owner by owner, the last owner first, rather than in id order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Player 9's rows go in first, then 8's, then 7's. The stable sort keeps ids ascending within an
  // owner, so the ids start again from low values at each change of owner.
  for (const auto& [owner, row] : rows)
    exec("INSERT INTO item_locations (item_id, player_id, bank_player_id, slot) VALUES " + row);

  auto store = readItems(*zone);
  ASSERT_TRUE(store) << store.error();
  // An item without a location still has its record: 38 items, but 30 placements, since the eight
  // multiples of five were skipped.
  EXPECT_EQ(store->Items.size(), ids.size());
  EXPECT_EQ(zone->itemPlacements.size(), rows.size());
  const auto slots = [](const std::vector<ownedItem>& items) {
    slotList out;
    for (const auto& item : items) out.emplace_back(item.ID, item.Slot);
    return out;
  };
  for (const std::uint32_t owner : owners) {
    SCOPED_TRACE(owner);
    const playerInventory& inv = store->Players.at(owner);
    EXPECT_EQ(slots(inv.Items), carried[owner]);
    EXPECT_EQ(slots(inv.Bank), banked[owner]);
    for (const auto& item : inv.Items) EXPECT_EQ(item.Template, plainTemplate);
  }
  EXPECT_EQ(store->Players.size(), owners.size());

  ASSERT_FALSE(loadItems(*zone));
  for (std::size_t i = 0; i < owners.size(); ++i) {
    EXPECT_EQ(slots(players[i]->inventory->Items), carried[owners[i]]);
    EXPECT_EQ(slots(players[i]->inventory->Bank), banked[owners[i]]);
  }
  EXPECT_EQ(zone->items.size(), ids.size());
}

TEST_F(ItemLoadTest, BrokenLocationsStopTheLoad) {
  // The NPC itself is stored, just without a corpse, so the loot row names an existing character
  // and it is the load that has to refuse it.
  storePlayerAndCorpse(false);
  exec("UPDATE world SET last_item_id = 20");
  item(1, 51022, plainTemplate);
  item(2, 51022, plainTemplate);
  // The cases share one database, so each cleanup must undo exactly what its rows added, or the
  // next case would fail with the wrong message. Items 1 and 2 stay stored throughout.
  struct brokenCase {
    const char* name;
    std::string rows;  // stored, then removed again after the case
    std::string cleanup;
    std::string want;
    bool readFails = true;  // false: readItems passes, loadItems refuses
  };
  // The case of the missing item row turns foreign keys off, since the database would otherwise
  // reject a location for item 3, and its cleanup turns them on again. Slot 65 is reported as
  // inventory_slot_2 because those labels count from one at slot 64.
  const std::vector<brokenCase> cases = {
      {"loot of an NPC without a corpse",
       "INSERT INTO item_locations (item_id, corpse_id, slot) VALUES (1, 1000000, 0)", "DELETE FROM item_locations",
       "item 1 belongs to unknown corpse 1000000"},
      {"a depletion of an unknown resource", "INSERT INTO resource_depletions (resource_id) VALUES (13)",
       "DELETE FROM resource_depletions", "unknown depleted resource 13"},
      {"an item at an unknown resource", "INSERT INTO item_locations (item_id, resource_id, slot) VALUES (1, 14, 0)",
       "DELETE FROM item_locations", "item 1 has unknown world resource 14"},
      {"an item in a plain item", "INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (1, 2, 0)",
       "DELETE FROM item_locations", "item 1 lies in backpack 2, which is not a portable container"},
      {"a held item without its row, between two with rows",
       fmt::format(
           "PRAGMA foreign_keys = OFF; INSERT INTO items (id, type, template, quality, count) VALUES (4, 51022, "
           "{}, 1, 1); INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 7, 64), (3, 7, 65), "
           "(4, 7, 66)",
           plainTemplate),
       "DELETE FROM item_locations; DELETE FROM items WHERE id = 4; PRAGMA foreign_keys = ON",
       "player 7: slot inventory_slot_2 references unknown item 3"},
      {"an equipment slot without a label", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 7, 16)",
       "DELETE FROM item_locations", "player 7: unknown character slot \"\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.rows);
    auto store = readItems(*zone);
    if (c.readFails) {
      // Asserted and not merely expected, because the error may be read only when there is no
      // store. A failure here also ends the test before later cases run on rows that were not
      // cleaned up.
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), c.want);
    } else {
      ASSERT_TRUE(store) << store.error();
      error err = loadItems(*zone);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
    }
    exec(c.cleanup);
  }
}

// The load's check that no item is taken twice: over ids close together, and
// with one id far above the rest (the check then keeps its ids apart).
TEST_F(ItemLoadTest, TheCheckFindsAnItemTakenTwice) {
  // Fits an unsigned 32-bit id but not a signed one, and lies so far above 3, 4 and 6 that a table
  // indexed directly by id would be enormous.
  constexpr std::uint32_t far = 4'000'000'000u;
  storedItems base;
  base.LastID = 20;
  // Item 6 has a record but is placed nowhere, which validate accepts. It is there for the case
  // that puts item 3 inside it.
  for (const auto& item : {plain(3, 64), plain(4, 101), backpack(6, 0)})
    base.Items[item.ID] = recordItem(content, item, {});
  playerInventory& inv = base.Players[7];
  inv.LastID = 20;
  inv.Items = {plain(3, 64)};
  inv.Bank = {plain(4, 101)};
  // The unedited store must pass; otherwise a case could be refused for something in the base and
  // not for its own edit.
  ASSERT_FALSE(validate(content, base));

  struct takenTwice {
    const char* name;
    std::function<void(storedItems&)> edit;
    std::string want;
  };
  const std::vector<takenTwice> cases = {
      {"held and lying in a mission world", [](storedItems& s) { s.WorldItems[3] = worldItem{.mission = 1}; },
       "item 3 is assigned more than once"},
      {"banked by two players",
       [](storedItems& s) {
         s.Players[8].LastID = 20;
         s.Players[8].Bank = {plain(4, 101)};
       },
       "item 4 is assigned more than once"},
      {"held and inside a backpack", [](storedItems& s) { s.Contents[6] = {plain(3, 0)}; },
       "item 3 is nested or assigned more than once"},
      {"a far id held by two players",
       [&](storedItems& s) {
         // The last ids of the store and both players are raised together, and the item gets a
         // record, so that the double holding is what remains to be refused. Player 7 takes slot
         // 65 because item 3 already fills 64.
         s.LastID = s.Players.at(7).LastID = s.Players[8].LastID = far;
         s.Items[far] = recordItem(content, plain(far, 0), {});
         s.Players.at(7).Items.push_back(plain(far, 65));
         s.Players.at(8).Items = {plain(far, 64)};
       },
       "item 4000000000 is assigned more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so players or items added by one do not reach the next.
    storedItems s = base;
    c.edit(s);
    const error err = validate(content, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

}  // namespace
}  // namespace qv
