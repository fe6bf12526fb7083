// Moves into, out of and between backpacks and the bank: what is stored,
// the echo with the chosen slot, and the refusals that put the client's
// view back.
#include "item_rules/handlers.hpp"
#include "item_rules/timed_equipment.hpp"

#include "use_fixture.hpp"

namespace qv {
namespace {

using wordList = std::vector<std::uint32_t>;
constexpr std::uint32_t uniqueTemplate = 507, temporaryTemplate = 508;

struct containerMoveTest : useTest {
  void SetUp() override {
    useTest::SetUp();
    addRecord(uniqueTemplate, 51022, {{0, 0x8000000}, {30, 1}});
    addRecord(temporaryTemplate, 51022, {{8, 600}, {30, 1}});
  }
  static ownedItem unique(std::uint32_t id, std::uint32_t slot) {
    return gear::item(id, 51022, uniqueTemplate, 1, slot);
  }
  static ownedItem temporary(std::uint32_t id, std::uint32_t slot) {
    return gear::item(id, 51022, temporaryTemplate, 1, slot);
  }
  std::vector<std::uint8_t> move(std::uint32_t page, std::uint32_t slot, std::uint32_t type, std::uint32_t to,
                                 std::uint32_t toSlot = 0) {
    return message(itemMove, {page, slot, type, to, toSlot});
  }
  std::vector<std::uint8_t> toBank(std::uint32_t page, std::uint32_t slot) { return move(page, slot, 57005, player); }
  std::vector<std::uint8_t> toPlayer(std::uint32_t page, std::uint32_t slot, std::uint32_t at) {
    return move(page, slot, characterIdentity, player, at);
  }
  void openBank() {
    ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, bankTerminal)));
    ASSERT_TRUE(client->bank);
    received();
  }
  void openBackpack(std::uint32_t slot) {
    ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, slot)));
    received();
  }
  // Sends a move that must be refused with the refusal action and change nothing.
  void expectRefusal(const std::vector<std::uint8_t>& m, const char* name) {
    const playerInventory before = *c->inventory;
    ASSERT_FALSE(handleInventory(*zone, client, m)) << name;
    EXPECT_EQ(*c->inventory, before) << name;
    auto sent = received();
    ASSERT_FALSE(sent.empty()) << name;
    // General inventory slots reach the later client 16 lower.
    const std::uint32_t slot = getU32(m, 20);
    const std::uint32_t shown = getU32(m, 16) == 104 && slot >= 64 && slot <= 93 ? slot - 16 : slot;
    EXPECT_EQ(words(sent[0], 3), (wordList{146, getU32(m, 16), shown})) << name;
  }
};

TEST_F(containerMoveTest, BackpacksTakeItemsInTheirLowestFreeSlotAndGiveThemBack) {
  playerInventory inv;
  inv.LastID = 20;
  inv.Items = {backpack(1, 64), backpack(2, 65), plain(3, 70), plain(4, 71)};
  inv.Containers[1] = {plain(5, 0)};
  give(inv);
  openBackpack(64);

  // Into the backpack: the lowest free slot, whatever was asked.
  ASSERT_FALSE(handleInventory(*zone, client, move(104, 70, 51017, 1, 9)));
  EXPECT_EQ(storedAt(3), "B1:1");
  EXPECT_EQ(zone->items.at(1).Slots.at("slot_2"), 3u);
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(words(sent[0], 5), (wordList{104, 54, 51017, 1, 1}));

  // Out of it onto the requested inventory slot.
  ASSERT_FALSE(handleInventory(*zone, client, toPlayer(107, 65536 + 0, 80)));
  EXPECT_EQ(storedAt(5), "P80");
  EXPECT_EQ(words(received().at(0), 5), (wordList{107, 65536, 50000, player, 64}));  // 80 as 64

  // Refused: into the backpack it came from, a container into a container,
  // a backpack without a handle, a temporary item.
  expectRefusal(move(107, 65536 + 1, 51017, 1), "into its own backpack");
  const playerInventory before = *c->inventory;
  ASSERT_FALSE(handleInventory(*zone, client, move(104, 65, 51017, 1)));
  ASSERT_FALSE(handleInventory(*zone, client, move(104, 71, 51017, 2)));
  EXPECT_EQ(*c->inventory, before);
  EXPECT_EQ(received().size(), 4u);  // two echoes each that put the item back
}

TEST_F(containerMoveTest, TheBankTakesAndGivesInItsLowestSlotsWhileInReach) {
  playerInventory inv;
  inv.LastID = 200;
  inv.Items = {plain(3, 70), unique(4, 71), temporary(5, 72), backpack(6, 73)};
  inv.Bank = {plain(7, 0), unique(8, 2)};
  give(inv);

  // Without an open bank every bank move is refused.
  expectRefusal(toBank(104, 70), "bank closed");
  openBank();

  ASSERT_FALSE(handleInventory(*zone, client, toBank(104, 70)));
  EXPECT_EQ(storedAt(3), "K1");
  EXPECT_EQ(words(received().at(0), 5), (wordList{104, 54, 57005, player, 1}));

  // A withdrawal lands in the lowest free inventory slot.
  ASSERT_FALSE(handleInventory(*zone, client, toPlayer(105, 0, 90)));
  EXPECT_EQ(storedAt(7), "P64");
  received();

  // Unique: refused with the text while a copy is carried; a temporary item
  // neither enters the bank nor a container.
  expectRefusal(toPlayer(105, 2, 111), "second unique");
  EXPECT_EQ(storedAt(8), "K2");
  expectRefusal(toBank(104, 72), "temporary");
  ASSERT_FALSE(handleInventory(*zone, client, toBank(104, 71)));  // the carried copy goes in
  EXPECT_EQ(storedAt(4), "K0");
  received();
  ASSERT_FALSE(handleInventory(*zone, client, toPlayer(105, 2, 111)));
  EXPECT_EQ(storedAt(8), "P65");
  received();

  // Depositing an open backpack closes its window.
  openBackpack(73);
  ASSERT_FALSE(handleInventory(*zone, client, toBank(104, 73)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(typeOf(sent[1]), closeMessage);
  EXPECT_FALSE(client->backpacks.at(1)->open);

  // Walking 6 m away closes the bank at the next bank move.
  c->position = {106, 10, 100};
  expectRefusal(toBank(104, 64), "out of reach");
  EXPECT_FALSE(client->bank);
  EXPECT_EQ(storedAt(7), "P64");
}

TEST_F(containerMoveTest, AFullBankRefusesADeposit) {
  playerInventory inv;
  inv.LastID = 300;
  inv.Items = {plain(200, 70)};
  for (std::uint32_t slot = 0; slot < 102; ++slot) inv.Bank.push_back(plain(slot + 1, slot));
  give(inv);
  openBank();
  expectRefusal(toBank(104, 70), "full bank");
  EXPECT_EQ(storedAt(200), "P70");
}

TEST_F(containerMoveTest, BackpackToEquipmentIsATimedMove) {
  playerInventory inv;
  inv.LastID = 20;
  inv.Items = {backpack(1, 64), plain(3, 2)};
  inv.Containers[1] = {plain(5, 0), plain(6, 1)};
  give(inv);
  openBackpack(64);

  // Onto an occupied slot: refused. Onto a free one: a pending move, no answer.
  expectRefusal(toPlayer(107, 65536 + 0, 2), "occupied");
  ASSERT_FALSE(handleInventory(*zone, client, toPlayer(107, 65536 + 0, 1)));
  EXPECT_TRUE(received().empty());
  ASSERT_TRUE(client->equipment);
  EXPECT_EQ(client->equipment->sourceBag, 1u);
  EXPECT_EQ(client->equipment->source, 65536u);
  EXPECT_EQ(client->equipment->destination, 1u);

  // Meanwhile: the moving item itself is ignored, another one refused.
  ASSERT_FALSE(handleInventory(*zone, client, move(107, 65536 + 0, 51017, 1)));
  EXPECT_TRUE(received().empty());
  expectRefusal(toPlayer(107, 65536 + 1, 80), "other item while pending");
}

TEST_F(containerMoveTest, AnEmptyWornSlotMovedToTheBankIsDroppedFromTheView) {
  playerInventory inv;
  inv.LastID = 20;
  inv.Items = {plain(3, 2)};
  give(inv);
  openBank();
  ASSERT_FALSE(handleInventory(*zone, client, toBank(101, 4)));
  auto sent = received();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(words(sent.front(), 3), (wordList{146, 101, 4}));
  EXPECT_EQ(words(sent.back(), 3), (wordList{112, 101, 4}));
  // A worn item is never moved into the bank this way.
  expectRefusal(toBank(101, 2), "worn item");
  EXPECT_EQ(storedAt(3), "P2");
}

}  // namespace
}  // namespace qv
