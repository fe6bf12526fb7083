// The item store snapshot, its slot label grammar and conversions, and item
// write preparation: the difference between an edited store and the zone.
#include "world/item_store.hpp"
#include "world/item_write.hpp"

#include "item_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Checks how an item store is built, labelled and compared with the zone; no test here commits a
// write. An inventory turns into labelled references plus item records, itemStoreOf gathers these
// with the zone's corpses and world items, and prepareItemWrite compares the store with the zone
// to find the rows to write. The label tests use hand-made records, while the store tests fill the
// zone first and take the store afterwards. A store does not follow later zone changes, so a test
// can alter either side and see what the difference yields.
class ItemStoreTest : public itemTest {};

TEST_F(ItemStoreTest, SlotLabelsFollowTheirExactGrammar) {
  // The record is made from an item at slot 0, yet the slots expected below come from the labels
  // alone: a record says what the item is, the label says where it lies.
  const std::map<std::uint32_t, itemRecord> records = {{9, recordItem(content, plain(9, 0), {})}};
  struct labelCase {
    std::string label;
    std::uint32_t highest;
    std::optional<std::uint32_t> slot;  // none: refused
  };
  // The number in a label counts from 1 and the slot from 0, so slot_21 gives slot 20. The second
  // column is the highest number allowed: slot_22 fails against 21, and slot_103 against 102.
  // Signs, spaces, leading zeros and a missing number are refused rather than read leniently, so
  // each slot has one spelling.
  const std::vector<labelCase> cases = {
      {"slot_1", 21, 0},
      {"slot_21", 21, 20},
      {"slot_102", 102, 101},
      {"slot_0", 102, std::nullopt},
      {"slot_22", 21, std::nullopt},
      {"slot_103", 102, std::nullopt},
      {"slot_01", 102, std::nullopt},
      {"slot_+3", 102, std::nullopt},
      {"slot_-1", 102, std::nullopt},
      {"slot_ 3", 102, std::nullopt},
      {"bank_1", 102, std::nullopt},
      {"slot_", 102, std::nullopt},
      {"inventory_slot_1", 102, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label is the map key and 9 the item id. The 0 is the first slot of the range, so the
    // result is the label's number less one.
    auto got = referencedItems({{c.label, 9}}, 0, c.highest, records);
    if (!c.slot) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid slot \"" + c.label + "\"");
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Slot, *c.slot);
  }
  // A well-formed label is not enough, as the id must also have a record. Only item 9 has one, so
  // 77 is refused.
  auto unknown = referencedItems({{"slot_3", 77}}, 0, 21, records);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "slot slot_3 references unknown item 77");

  // The character labels: each vocabulary only where it belongs.
  struct characterCase {
    const char* name;
    characterItemReferences refs;
    std::string want;
  };
  // Each of these carries exactly one bad label, so the message can only come from that entry.
  // Item 9 does have a record, which rules out an unknown item as the cause.
  characterItemReferences general, equipment, reclaim, padded;
  general.Equipment["inventory_slot_1"] = 9;
  equipment.Slots["weapons_hud_1"] = 9;
  reclaim.Reclaim.push_back(reclaimReference{9, "clothes_head", {}});
  padded.Slots["inventory_slot_01"] = 9;
  for (const auto& c : std::vector<characterCase>{
           {"general label under equipment", general, "unknown character slot \"inventory_slot_1\""},
           {"equipment label under general", equipment, "unknown character slot \"weapons_hud_1\""},
           {"equipment label in a reclaim", reclaim, "invalid reclaim slot \"clothes_head\""},
           {"leading zero", padded, "unknown character slot \"inventory_slot_01\""}}) {
    SCOPED_TRACE(c.name);
    auto got = inventory(content, c.refs, records, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// An empty inventory still lists every label, each without an item, so an empty slot appears as a
// label with no id and not as a missing key.
TEST_F(ItemStoreTest, ReferencesOfAnEmptyInventoryAndContainerRecords) {
  auto refs = references(playerInventory{});
  EXPECT_EQ(refs.Slots.size(), 30u);
  EXPECT_EQ(refs.Equipment.size(), 43u);
  EXPECT_EQ(refs.Bank.size(), 102u);
  EXPECT_TRUE(refs.Reclaim.empty());
  for (const auto* labels : {&refs.Slots, &refs.Equipment, &refs.Bank})
    for (const auto& [label, id] : *labels) EXPECT_FALSE(id) << label;
  // A backpack's record has its 21 labels even with nothing inside, whereas a plain item's record
  // has none. Validation relies on this difference when it refuses labels on a plain item.
  EXPECT_EQ(recordItem(content, backpack(1, 64), {}).Slots, emptyItemSlots(21));
  EXPECT_TRUE(recordItem(content, plain(3, 1), {}).Slots.empty());
}

TEST_F(ItemStoreTest, AnInventoryRoundTripsThroughItsLabelForm) {
  playerInventory inv = sample();
  // Slot 93 is the last of the 30 carried slots, which start at 64, so this stack tests the upper
  // end of the range.
  inv.Items.push_back(stack(7, 93, 3));
  // The reclaim entries are deliberately not in id order, 8 before 6, and must come back in that
  // same order. Backpack 6 also has contents, so a container has to survive outside the carried
  // items too.
  inv.Reclaim = {reclaimItem{plain(8, 70), now()}, reclaimItem{backpack(6, 70), now() + 1h}};
  inv.Containers[6] = {plain(5, 0)};
  inv.LearnedNanos = {};
  inv.MapFlags = {1, 2, 3};
  // LastID is handed over separately from the references and records, and serves as the upper
  // bound for the ids in the result.
  auto back = inventory(content, references(inv), recordsOf(inv), inv.LastID);
  ASSERT_TRUE(back) << back.error();
  playerInventory want = inv;
  want.Items = {backpack(1, 64), plain(3, 1), stack(7, 93, 3)};  // ascending ids
  EXPECT_EQ(*back, want);

  // Validation runs on the result: an id above LastID is refused.
  auto refused = inventory(content, references(inv), recordsOf(inv), 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid inventory item identity or slot");
}

TEST_F(ItemStoreTest, TheSnapshotCopiesTheZoneAndRefusesAnItemHeldTwice) {
  // The store is taken for a player already in the zone with its own current inventory, so the
  // references must equal those of the sample unchanged.
  auto saved = addPlayer(7, sample());
  auto dead = addNPC(1'000'000);
  dead->corpse = box<npcCorpse>::of(npcCorpse{.looter = 7, .team = 0, .items = {plain(20, 0)}});
  zone->items[20] = recordItem(content, plain(20, 0), {});
  // Loot of a corpse that has left the zone, a container with something inside.
  zone->items[30] = recordItem(content, backpack(30, 0), {plain(31, 0)});
  zone->items[31] = recordItem(content, plain(31, 0), {});
  zone->itemPlacements[30].Corpse = 1'000'001;
  zone->itemPlacements[31].Backpack = 30;

  auto store = itemStoreOf(*zone, *saved, *saved->inventory);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->Players.at(7), references(sample()));
  EXPECT_EQ(store->Corpses.at(1'000'000), dead->corpse->items);
  EXPECT_TRUE(store->Items.contains(20));
  EXPECT_FALSE(store->Items.contains(30));
  EXPECT_FALSE(store->Items.contains(31)) << "with its contents";
  EXPECT_EQ(store->Items.at(1).Slots.at("slot_5"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(store->inventoryPlayers, (std::vector<std::uint32_t>{7}));

  // Nothing in the snapshot aliases the zone.
  store->Items.at(1).Slots["slot_5"] = std::nullopt;
  store->Corpses.at(1'000'000).clear();
  EXPECT_EQ(zone->items.at(1).Slots.at("slot_5"), std::optional<std::uint32_t>(2));
  EXPECT_EQ(dead->corpse->items.size(), 1u);

  // The edited character and a saved player both holding item 3.
  auto other = addPlayer(8, playerInventory{});
  playerInventory taking;
  taking.LastID = 10;
  taking.Items = {plain(3, 65)};
  auto twice = itemStoreOf(*zone, *other, taking);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "item 3 is assigned more than once");
}

TEST_F(ItemStoreTest, PreparationWritesOnlyTheDifference) {
  auto player = addPlayer(7, sample());
  // Another player, with a backpack holding an item: the store leaves it as
  // it is, so none of its rows is written and its placements stay.
  playerInventory other;
  other.LastID = 20;
  other.Items = {backpack(11, 64)};
  other.Containers[11] = {plain(12, 3)};
  other.Bank = {plain(13, 0)};
  addPlayer(8, other);
  zone->worldItems[40] = worldItem{.mission = 0, .resource = 9, .position = {1, 2, 3}};
  zone->items[40] = recordItem(content, plain(40, 0), {});
  itemPlacement lying;
  lying.Resource = 9;
  lying.Position = {1, 2, 3};
  zone->itemPlacements[40] = lying;

  // A failed store is reported with EXPECT, since GoogleTest's ASSERT macros return without a
  // value and cannot be used in a lambda that returns one.
  const auto prepare = [&](const playerInventory& inv) {
    auto store = itemStoreOf(*zone, *player, inv);
    EXPECT_TRUE(store) << store.error();
    return prepareItemWrite(*zone, *store);
  };
  {
    SCOPED_TRACE("identical");
    // Even with nothing changed, player 7 gets a metadata entry, so the credits are still passed
    // on. Placements and item rows appear only where store and zone differ.
    auto w = prepare(sample());
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(w->removedPlacements.empty());
    EXPECT_TRUE(w->addedPlacements.empty());
    EXPECT_TRUE(w->changedItems.empty());
    EXPECT_TRUE(w->removedItems.empty());
    EXPECT_TRUE(w->collectedResources.empty());
    ASSERT_TRUE(w->players.contains(7));
    EXPECT_TRUE(w->players.at(7).metadata);
    EXPECT_FALSE(w->players.at(7).updateVitals);
    EXPECT_EQ(w->players.at(7).references.Credits, 250u);
    EXPECT_TRUE(w->players.at(7).references.Slots.empty()) << "metadata only";
    EXPECT_FALSE(w->players.contains(8));
    EXPECT_EQ(w->placements, zone->itemPlacements);
  }
  {
    SCOPED_TRACE("from the backpack into the inventory");
    playerInventory moved = sample();
    // Item 2 leaves container 1 and is carried at slot 65 with the same count of 5. Only its
    // placement differs, so one row is removed, one is added, and the item's own row is left
    // alone.
    moved.Containers.clear();
    moved.Items.push_back(stack(2, 65, 5));
    auto w = prepare(moved);
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(w->removedPlacements.size(), 1u);
    EXPECT_EQ(w->removedPlacements.at(2).Backpack, 1u);
    ASSERT_EQ(w->addedPlacements.size(), 1u);
    EXPECT_EQ(w->addedPlacements.at(2).Player, 7u);
    EXPECT_EQ(w->addedPlacements.at(2).Slot, 65u);
    EXPECT_TRUE(w->changedItems.empty());
  }
  {
    SCOPED_TRACE("a stack's count");
    playerInventory counted = sample();
    // The reverse case: the count drops from 5 to 4 while the stack stays in its place, so the
    // item row changes and no placement does.
    counted.Containers[1][0].Count = 4;
    auto w = prepare(counted);
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(w->removedPlacements.empty());
    EXPECT_TRUE(w->addedPlacements.empty());
    ASSERT_EQ(w->changedItems.size(), 1u);
    EXPECT_EQ(w->changedItems.at(2).Count, 4);
    EXPECT_TRUE(w->changedItems.at(2).Slots.empty());
  }
  {
    SCOPED_TRACE("unequipping with health above the new maximum");
    // Health starts 50 above the maximum, and preparation must cut it back to the maximum and mark
    // the vitals for writing. In the identical case above, updateVitals stayed false.
    player->health = maximumHealth(*zone->statTables, *player) + 50;
    playerInventory unequipped = sample();
    unequipped.Items[1].Slot = 66;
    auto w = prepare(unequipped);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->players.at(7).vitals.Health, maximumHealth(*zone->statTables, *player));
    EXPECT_TRUE(w->players.at(7).updateVitals);
    // Undoes the raised health, so the player ends within its maximum again.
    player->health = maximumHealth(*zone->statTables, *player);
  }
}

TEST_F(ItemStoreTest, PreparationOfWorldItemsAndDepletions) {
  auto player = addPlayer(7, sample());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // World item and placement both carry the NaN, so the two sides describe the same position and
  // still compare as different. The row is then removed and added again, which must not make
  // preparation fail.
  zone->worldItems[40] = worldItem{.mission = 0, .resource = 9, .position = {nan, 0, 0}};
  zone->items[40] = recordItem(content, plain(40, 0), {});
  zone->nextItem = 40;
  itemPlacement lying;
  lying.Resource = 9;
  lying.Position = {nan, 0, 0};
  zone->itemPlacements[40] = lying;
  auto store = itemStoreOf(*zone, *player, sample());
  ASSERT_TRUE(store) << store.error();
  {
    auto w = prepareItemWrite(*zone, *store);
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(w->removedPlacements.contains(40)) << "a NaN coordinate never equals itself";
    EXPECT_TRUE(w->addedPlacements.contains(40));
  }
  {
    // Marking resource 9 as depleted while item 40 still lies there names no item that was
    // collected. Each new depletion needs an item that went from that resource to a player.
    auto depleted = *store;
    depleted.DepletedResources[9] = true;
    auto w = prepareItemWrite(*zone, depleted);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "resource 9 has no collected instance");

    // Taken into the inventory: the depletion names the item.
    depleted.WorldItems.erase(40);
    depleted.Players.at(7).Slots["inventory_slot_30"] = 40;
    w = prepareItemWrite(*zone, depleted);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->collectedResources, (std::map<std::uint32_t, std::uint32_t>{{9, 40}}));
  }
  {
    // The store was taken before this depletion was added, so it lacks resource 12. Preparation
    // reads that as a request to undo a depletion and refuses it, since depletions can be added
    // but not taken back.
    zone->depletedResources.insert(12);
    auto w = prepareItemWrite(*zone, *store);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "cannot remove resource depletion 12");
  }
  {
    auto checkpoint = *store;
    // Listing 12 here brings the store level with the zone again, so the refusal above does not
    // hide what the checkpoint time changes.
    checkpoint.DepletedResources[12] = true;
    checkpoint.checkpointAt = now();
    auto w = prepareItemWrite(*zone, checkpoint);
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(w->players.empty()) << "a checkpoint writes no player rows";
  }
}

}  // namespace
}  // namespace qv
