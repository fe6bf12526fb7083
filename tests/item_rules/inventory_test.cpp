// Inventory saves, single moves and the inventory messages on one zone over a
// real world database: what is stored, what the live character holds and
// what the client is sent, for accepted, refused and corrected requests.
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/item_packets.hpp"
#include "item_rules/item_routes.hpp"
#include "items/equipment.hpp"

#include "inventory_fixture.hpp"

namespace qv {
namespace {

using words5 = std::vector<std::uint32_t>;

// A single move takes the complete next inventory as well as the old and new placement, so the
// test checks that the stored row, the live slot and the zone's placement index all agree
// afterwards.
TEST_F(inventoryTest, SingleMovesReplaceOneStoredRowAndTheBackpackLabels) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {backpack(1, 64), plain(2, 70)};
  inv.Containers[1] = {stack(3, 4, 5)};
  give(inv);

  playerInventory next = *c->inventory;
  next.Items[1].Slot = 71;
  ASSERT_FALSE(moveInventoryItem(*zone, *c, 2, next, carriedAt(player, 70), carriedAt(player, 71)));
  EXPECT_EQ(storedAt(2), "P71");
  EXPECT_EQ(slotOf(2), 71u);
  EXPECT_EQ(zone->itemPlacements.at(2), carriedAt(player, 71));

  // Inside one backpack: the old label empties, the new one holds the item.
  next = *c->inventory;
  next.Containers[1][0].Slot = 5;
  ASSERT_FALSE(moveInventoryItem(*zone, *c, 3, next, packedAt(1, 4), packedAt(1, 5)));
  EXPECT_EQ(storedAt(3), "B1:5");
  // Labels count from one: slot 4 is slot_5 and slot 5 is slot_6. The emptied label stays as a key
  // without a value, because at would fail on a missing key.
  EXPECT_EQ(zone->items.at(1).Slots.at("slot_5"), std::nullopt);
  EXPECT_EQ(zone->items.at(1).Slots.at("slot_6"), 3u);
}

TEST_F(inventoryTest, AFailedSingleMoveChangesNothing) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {backpack(1, 64), plain(2, 70)};
  inv.Containers[1] = {stack(3, 4, 5)};
  give(inv);
  const playerInventory before = *c->inventory;
  // Taken before the first failing move, so the comparison at the end covers all three attempts.
  const auto placements = zone->itemPlacements;

  // The database no longer shows the backpack as carried.
  ASSERT_FALSE(
      db->exec("UPDATE item_locations SET player_id = NULL, bank_player_id = ?, slot = 0 WHERE item_id = 1", player));
  playerInventory next = before;
  next.Containers[1][0].Slot = 6;
  // Item 3's own row is untouched and still matches packedAt(1, 4). The move fails because the
  // backpack around it is now in the bank, so the holder has to be checked along with the item.
  error err = moveInventoryItem(*zone, *c, 3, next, packedAt(1, 4), packedAt(1, 6));
  EXPECT_TRUE(err.message().starts_with("player 7 no longer carries backpack 1: ")) << err.message();
  EXPECT_EQ(storedAt(3), "B1:4");

  // A source row marked for reclaim is not the item's place.
  ASSERT_FALSE(db->exec("UPDATE item_locations SET reclaim_at = '2030-01-01T00:00:00Z' WHERE item_id = 2"));
  next = before;
  next.Items[1].Slot = 71;
  err = moveInventoryItem(*zone, *c, 2, next, carriedAt(player, 70), carriedAt(player, 71));
  EXPECT_TRUE(err.message().starts_with("remove item 2 move source: ")) << err.message();
  // The row still names player 7 and slot 70; the reclaim mark alone stops it from matching as the
  // source.
  EXPECT_EQ(storedAt(2), "P70");

  // An inventory that fails validation is never written.
  next = before;
  // Slot 64 already holds backpack 1, so this inventory would put two items in one slot.
  next.Items[1].Slot = 64;
  EXPECT_TRUE(moveInventoryItem(*zone, *c, 2, next, carriedAt(player, 70), carriedAt(player, 64)));
  EXPECT_EQ(*c->inventory, before);
  EXPECT_EQ(zone->itemPlacements, placements);
}

// Covers a failure before anything is written and one at the write itself. In both cases the
// character must keep its old inventory, so it may take the new one only once the store has
// succeeded.
TEST_F(inventoryTest, SaveInventoryFailuresLeaveTheCharacterAsItWas) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 70), plain(3, 71)};
  give(inv);
  const playerInventory before = *c->inventory;

  playerInventory twice = before;
  twice.Items[1].Slot = 70;
  EXPECT_TRUE(saveInventory(*zone, *c, twice));
  EXPECT_EQ(*c->inventory, before);
  EXPECT_EQ(storedAt(3), "P71");

  // A default-constructed writer counts as closed. The move to the free slot 72 is valid, so it
  // gets as far as the write and fails there.
  zone->databaseWriter = databaseWriter{};
  playerInventory moved = before;
  moved.Items[1].Slot = 72;
  EXPECT_EQ(saveInventory(*zone, *c, moved).message(), "database writer is closed");
  EXPECT_EQ(*c->inventory, before);
}

TEST_F(inventoryTest, TakingOffHealthGearLowersHealthAndPuttingItBackDoesNotRaiseIt) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {vest(2, 21)};
  give(inv);
  const std::uint32_t withVest = maximumHealth(*zone->statTables, *c);
  // With a maximum of M in the vest, health is M - 50. Taking the vest off lowers the maximum to M
  // - 100, and health is cut to that. Putting it back restores the maximum to M, but health stays
  // at M - 100.
  c->health = withVest - 50;
  playerInventory off = *c->inventory;
  off.Items[0].Slot = 70;
  ASSERT_FALSE(saveInventory(*zone, *c, off));
  const std::uint32_t without = maximumHealth(*zone->statTables, *c);
  ASSERT_EQ(without + 100, withVest);
  EXPECT_EQ(c->health, without);
  playerInventory on = *c->inventory;
  on.Items[0].Slot = 21;
  ASSERT_FALSE(saveInventory(*zone, *c, on));
  EXPECT_EQ(c->health, without);
}

TEST_F(inventoryTest, MessagesOfAWrongLengthFail) {
  // Only 36 bytes are accepted: 35 is one byte short, 40 is one word too long.
  for (std::size_t n : {35u, 40u}) {
    std::vector<std::uint8_t> m = moveMessage(104, 64, 70);
    m.resize(n);
    EXPECT_EQ(handleInventory(*zone, client, m).message(), "invalid inventory message length") << n;
  }
}

TEST_F(inventoryTest, AGeneralMoveIsStoredAndEchoed) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 64), plain(3, 71)};
  give(inv);

  ASSERT_FALSE(handleInventory(*zone, client, moveMessage(104, 64, 70)));
  EXPECT_EQ(storedAt(2), "P70");
  EXPECT_EQ(slotOf(2), 70u);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(typeOf(got[0]), itemMove);
  // The echo repeats the five body words of the request unchanged.
  EXPECT_EQ(words(got[0], 5), (words5{104, 64, characterIdentity, player, 70}));

  // Ignored without an answer: an occupied destination, someone else's
  // identity, another player's pages, a slot outside the inventory.
  const std::vector<std::vector<std::uint8_t>> ignored = {
      moveMessage(104, 70, 71),
      message(itemMove, {104, 70, characterIdentity, player, 72}, player + 1),
      message(itemMove, {104, 70, characterIdentity, player + 1, 72}),
      moveMessage(104, 70, 94),
      moveMessage(101, 70, 72),
  };
  // Ignoring is not an error: the handler returns success and sends nothing. Slot 94 is one past
  // the last general slot, 93, and page 101 does not go with slot 70 even though item 2 lies
  // there.
  for (const auto& m : ignored) ASSERT_FALSE(handleInventory(*zone, client, m));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(storedAt(2), "P70");
  EXPECT_EQ(storedAt(3), "P71");
}

TEST_F(inventoryTest, ADropIsAlwaysRefused) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 70)};
  give(inv);

  ASSERT_FALSE(handleInventory(*zone, client, message(itemDrop, {104, 70, 0, 0, 0})));
  auto got = received();
  ASSERT_EQ(got.size(), 3u);
  // The refusal is a pair of moves, 70 to 64 and back to 70, so the item ends where it began on
  // the client. Nothing is stored for it.
  EXPECT_EQ(words(got[0], 5), (words5{104, 70, characterIdentity, player, 64}));
  EXPECT_EQ(words(got[1], 5), (words5{104, 64, characterIdentity, player, 70}));
  EXPECT_EQ(typeOf(got[2]), feedbackMessage);
  const std::string text = "You are not able to drop this item.";
  // Word 0, at byte 36, is the text length. The 35 characters start at byte 40 and a 16-bit zero
  // follows at byte 75.
  ASSERT_EQ(word(got[2], 0), text.size());
  EXPECT_EQ(std::string(got[2].begin() + 40, got[2].begin() + 40 + 35), text);
  EXPECT_EQ(getU16(got[2], 40 + 35), 0);

  // Slot 71 is empty, so there is no item to move back and forth; the slot is refused and emptied
  // instead, with the same notice.
  ASSERT_FALSE(handleInventory(*zone, client, message(itemDrop, {104, 71, 0, 0, 0})));
  got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(words(got[0], 5), (words5{refuseSlotAction, 104, 71, 0, 0}));
  EXPECT_EQ(words(got[1], 5), (words5{emptySlotAction, 104, 71, 0, 0}));
  EXPECT_EQ(typeOf(got[2]), feedbackMessage);
  EXPECT_EQ(storedAt(2), "P70");
  EXPECT_EQ(slotOf(2), 70u);
}

TEST_F(inventoryTest, DeletingABackpackDeletesItsContentsAndClosesItsWindow) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {backpack(1, 64), plain(2, 70)};
  inv.Containers[1] = {stack(3, 4, 5), plain(4, 6)};
  give(inv);
  client->backpacks[1] = std::make_shared<openContainer>(openContainer{.id = 1, .open = true});

  // A template pair that is not the item's is ignored.
  ASSERT_FALSE(handleInventory(*zone, client,
                               message(characterActionMessage, {112, 104, 70, plainTemplate + 1, plainTemplate + 1})));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(storedAt(2), "P70");

  // A template pair of zeros is accepted without naming the item's template, unlike the wrong pair
  // above.
  const auto del = message(characterActionMessage, {112, 104, 64, 0, 0});
  ASSERT_FALSE(handleInventory(*zone, client, del));
  // The contents go with the backpack: items 3 and 4 lose their location rows and their item rows,
  // though the request names only slot 64. Otherwise they would be left inside a backpack that no
  // longer exists.
  for (std::uint32_t id : {1u, 3u, 4u}) EXPECT_EQ(storedAt(id), "") << id;
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id IN (1, 3, 4)"), 0);
  EXPECT_EQ(c->inventory->Items.size(), 1u);
  EXPECT_TRUE(c->inventory->Containers.empty());
  EXPECT_TRUE(client->backpacks.empty());
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  // The packet naming backpack 1 goes out before the echo of the delete.
  EXPECT_EQ(typeOf(got[0]), 0x2049527Cu);
  EXPECT_EQ(aboutOf(got[0]), 1u);
  EXPECT_EQ(typeOf(got[1]), characterActionMessage);
  EXPECT_EQ(words(got[1], 5), (words5{112, 104, 64, 0, 0}));

  // The item's own template pair deletes it too.
  ASSERT_FALSE(
      handleInventory(*zone, client, message(characterActionMessage, {112, 104, 70, plainTemplate, plainTemplate})));
  EXPECT_EQ(storedAt(2), "");
}

TEST_F(inventoryTest, AStaleWornSlotIsClearedOnTheClient) {
  playerInventory none;
  none.LastID = 10;
  give(none);
  ASSERT_FALSE(handleInventory(*zone, client, moveMessage(101, 6, 70)));
  auto got = received();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(words(got[0], 5), (words5{refuseSlotAction, 101, 6, 0, 0}));
  // The test stored no removal packet for slot 6, so a general removal is sent, with the slot in
  // its last word.
  EXPECT_EQ(words(got[1], 5), (words5{97, 0, 0, 0, 6}));
  EXPECT_EQ(words(got[2], 5), (words5{emptySlotAction, 101, 6, 0, 0}));
  std::vector<std::uint32_t> stats;
  for (std::size_t i = 3; i < got.size(); ++i)
    stats.push_back(typeOf(got[i]) == characterStatMessage ? word(got[i], 0) : typeOf(got[i]));
  // Stat messages are listed by stat number and anything else by message type, so this one list
  // fixes the order of both: 0x3710256C is a type, the other four are stats.
  EXPECT_EQ(stats, (std::vector<std::uint32_t>{1, 221, 22, 0x3710256C, 214}));

  // A worn slot with a stored removal sends it once; slot 8 is never corrected.
  client->wornRemoval[21] = equipmentActionPacket(*zone, *c, vest(9, 21), removeWornAction);
  ASSERT_FALSE(handleInventory(*zone, client, moveMessage(102, 21, 111)));
  got = received();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(typeOf(got[1]), equipmentActionMessage);
  EXPECT_TRUE(client->wornRemoval[21].empty());
  ASSERT_FALSE(handleInventory(*zone, client, moveMessage(102, 21, 111)));
  EXPECT_EQ(received().size(), 2u) << "refusal and emptying, nothing left to remove";
  ASSERT_FALSE(handleInventory(*zone, client, moveMessage(101, 8, 70)));
  EXPECT_TRUE(received().empty());
}

TEST(EquipmentPackets, CorrectionsAndEchoesNameTheirPages) {
  struct row {
    std::uint32_t slot;
    std::vector<words5> want;
  };
  // A general slot is corrected by a move to 64 and back, or to 65 when the slot is 64 itself.
  // Other slots get a single refusal whose page follows from the slot: 6 gives 101, 32 gives 102,
  // 40 gives 103. A value of 65536 or more gives 107, with the open backpack's handle in the high
  // half and the slot inside it in the low half.
  const std::vector<row> rows{
      {64, {{104, 64, characterIdentity, 7, 65}, {104, 65, characterIdentity, 7, 64}}},
      {70, {{104, 70, characterIdentity, 7, 64}, {104, 64, characterIdentity, 7, 70}}},
      {6, {{refuseSlotAction, 101, 6, 0, 0}}},
      {32, {{refuseSlotAction, 102, 32, 0, 0}}},
      {40, {{refuseSlotAction, 103, 40, 0, 0}}},
      {3 * 65536 + 4, {{refuseSlotAction, 107, 3 * 65536 + 4, 0, 0}}},
  };
  for (const row& r : rows) {
    const auto got = equipmentCorrectionPackets(7, r.slot);
    ASSERT_EQ(got.size(), r.want.size()) << r.slot;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(words(got[i], 5), r.want[i]) << r.slot;
  }
  EXPECT_EQ(word(itemMovePacket(7, 2 * 65536 + 3, 70), 0), 107u);
  EXPECT_EQ(word(itemMovePacket(7, 2 * 65536 + 3, 70), 1), 2u * 65536 + 3);
  // A move packet names page 104 for slot 32, while the correction above names 102 for the same
  // slot.
  EXPECT_EQ(word(itemMovePacket(7, 32, 70), 0), 104u);
}

TEST_F(inventoryTest, EquippedItemsShowTheWeaponOnceAndEveryOtherWornItem) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 1), weapon(3, 6), vest(4, 21), weapon(5, 70), plain(6, 71)};
  give(inv);
  ASSERT_TRUE(isWieldableWeapon(content, weapon(3, 6)));
  const auto shown = equippedItemPackets(*zone, *c);
  // Three of the five items are worn, in slots 1, 6 and 21; those in 70 and 71 are left out. The
  // weapon comes first although the plain item precedes it in Items, and it gets no second packet
  // as worn gear.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(typeOf(shown[0]), 0x3B1D2268u);
  EXPECT_EQ(aboutOf(shown[0]), 3u);
  EXPECT_EQ(words(shown[1], 9), (std::vector<std::uint32_t>{plainTemplate, plainTemplate, 1, 1, 6, 101, 1, 0, 0}));
  // Word 5 is the page and word 6 the slot. Slots 21 and 32 both belong to page 102, slot 1 to
  // page 101.
  EXPECT_EQ(word(shown[2], 5), 102u);
  EXPECT_EQ(word(shown[2], 6), 21u);
  EXPECT_EQ(word(equipmentActionPacket(*zone, *c, vest(4, 32), wearAction), 5), 102u);

  // Only the live inventory is changed and nothing is saved, so the empty result shows that the
  // packets are built from the character in memory. Weapon 5 in slot 70 does not take the place of
  // the one moved away.
  c->inventory->Items[1].Slot = 72;
  EXPECT_TRUE(equippedWeaponPackets(*zone, *c).empty()) << "a weapon outside the hand is not described";
}

}  // namespace
}  // namespace qv
