// Stacks split and joined in the general inventory, the bank and a backpack,
// the refusals that resend a page, and the character actions on backpack
// slots.
#include "item_rules/bank.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/item_routes.hpp"

#include "use_fixture.hpp"

namespace qv {
namespace {

using wordList = std::vector<std::uint32_t>;

struct stackTest : useTest {
  std::vector<std::uint8_t> action(std::uint32_t code, std::uint32_t page, std::uint32_t slot, std::uint32_t a,
                                   std::uint32_t b) {
    return message(characterActionMessage, {code, page, slot, a, b});
  }
  std::uint16_t countOf(std::uint32_t item) {
    std::int64_t n = -1;
    EXPECT_FALSE(db->forEach(
        "SELECT count FROM items WHERE id = ?", [&](const statement& row) -> error { return row.scan(n); }, item));
    return static_cast<std::uint16_t>(n);
  }
  const ownedItem* find(const std::vector<ownedItem>& list, std::uint32_t id) {
    auto at = std::ranges::find(list, id, &ownedItem::ID);
    return at == list.end() ? nullptr : &*at;
  }
};

TEST_F(stackTest, ASplitLeavesTheAskedCountAndANewStackInTheLowestFreeSlot) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {stack(2, 64, 10), plain(3, 66)};
  give(inv);

  ASSERT_FALSE(handleInventory(*zone, client, action(52, 104, 64, 0, 3)));
  ASSERT_EQ(c->inventory->Items.size(), 3u);
  const ownedItem& made = c->inventory->Items.back();
  EXPECT_GT(made.ID, 100u);
  EXPECT_EQ(made.Slot, 65u);
  EXPECT_EQ(made.Count, 7);
  EXPECT_EQ(c->inventory->LastID, made.ID);
  EXPECT_EQ(zone->nextItem, made.ID);
  EXPECT_EQ(find(c->inventory->Items, 2)->Count, 3);
  EXPECT_EQ(storedAt(made.ID), "P65");
  EXPECT_EQ(countOf(made.ID), 7);
  EXPECT_EQ(countOf(2), 3);
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(words(sent[0], 5), (wordList{52, 104, 48, 0, 3}));  // the echo, slot 64 sent as 48

  // Nothing to split, a nonzero argument or more than the stack: resent.
  for (auto bad : {action(52, 104, 64, 0, 0), action(52, 104, 64, 1, 2), action(52, 104, 64, 0, 4)}) {
    const playerInventory before = *c->inventory;
    ASSERT_FALSE(handleInventory(*zone, client, bad));
    EXPECT_EQ(*c->inventory, before);
    sent = received();
    // The 29 slots without a plain item emptied, then the two stacks added
    // back (each lands where the client's lowest free slot is: no move).
    ASSERT_EQ(sent.size(), 29u + 2u);
    EXPECT_EQ(words(sent[0], 5), (wordList{112, 104, 48, 0, 0}));
  }
}

TEST_F(stackTest, AFullPageOrAWholeStackSplitsNothing) {
  playerInventory inv;
  inv.LastID = 200;
  for (std::uint32_t slot = 64; slot <= 93; ++slot) inv.Items.push_back(plain(slot, slot));
  inv.Items[0] = stack(64, 64, 10);
  give(inv);
  const playerInventory before = *c->inventory;
  ASSERT_FALSE(handleInventory(*zone, client, action(52, 104, 64, 0, 4)));
  EXPECT_EQ(*c->inventory, before);
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);  // slot 64 emptied and the stack added back
  EXPECT_EQ(words(sent[0], 5), (wordList{112, 104, 48, 0, 0}));

  // The whole stack of an open backpack's slot closes that window.
  inv = playerInventory{};
  inv.LastID = 10;
  inv.Items = {backpack(1, 64)};
  inv.Containers[1] = {stack(2, 0, 5)};
  give(inv);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  received();
  ASSERT_FALSE(handleInventory(*zone, client, action(52, 107, 65536 + 0, 0, 5)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(typeOf(sent[0]), closeMessage);
  EXPECT_FALSE(client->backpacks.at(1)->open);
}

TEST_F(stackTest, JoinsAddUpToTheLimitAndNeedTheSameItem) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {stack(2, 64, 40000), stack(3, 65, 30000), stack(4, 66, 35535), stack(5, 67, 1)};
  inv.Items[3].Quality = 2;
  give(inv);

  // Over 65,535: the target slot is put back, nothing changes.
  ASSERT_FALSE(handleInventory(*zone, client, action(53, 104, 64, 104, 65)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(countOf(2), 40000);
  EXPECT_EQ(countOf(3), 30000);

  // Exactly 65,535: the source keeps its slot and identity, the target goes.
  ASSERT_FALSE(handleInventory(*zone, client, action(53, 104, 66, 104, 65)));
  EXPECT_EQ(find(c->inventory->Items, 4)->Count, 65535);
  EXPECT_EQ(find(c->inventory->Items, 4)->Slot, 66u);
  EXPECT_EQ(find(c->inventory->Items, 3), nullptr);
  EXPECT_EQ(countOf(4), 65535);
  EXPECT_EQ(storedAt(3), "");
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(words(sent[0], 5), (wordList{53, 104, 50, 104, 49}));

  // Another quality, the source itself, another page: nothing at all.
  const playerInventory before = *c->inventory;
  for (auto none : {action(53, 104, 67, 104, 64), action(53, 104, 64, 104, 64), action(53, 104, 64, 105, 66)})
    ASSERT_FALSE(handleInventory(*zone, client, none));
  EXPECT_EQ(*c->inventory, before);
  EXPECT_TRUE(received().empty());
}

TEST_F(stackTest, AResyncOfPlainItemsEmptiesOnlyTheFreeSlots) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {plain(2, 64), plain(3, 70)};
  give(inv);
  ASSERT_FALSE(syncStackSource(*zone, *client, 0));
  auto sent = received();
  ASSERT_EQ(sent.size(), 28u);
  for (const auto& p : sent) {
    EXPECT_EQ(word(p, 0), 112u);
    EXPECT_NE(word(p, 2), 48u);
    EXPECT_NE(word(p, 2), 54u);
  }

  // A stack is added where the client files it (the lowest slot not held
  // by a plain item, 65) and moved on to its own slot.
  inv.Items.push_back(stack(4, 72, 3));
  give(inv);
  ASSERT_FALSE(syncStackSource(*zone, *client, 0));
  sent = received();
  ASSERT_EQ(sent.size(), 28u + 2u);
  EXPECT_EQ(typeOf(sent[29]), itemMove);
  EXPECT_EQ(words(sent[29], 5), (wordList{104, 49, 50000, player, 56}));
}

TEST_F(stackTest, BankAndBackpackSlotsSplitJoinAndDelete) {
  playerInventory inv;
  inv.LastID = 10;
  inv.Items = {backpack(1, 64)};
  inv.Bank = {stack(2, 0, 10), backpack(6, 1)};
  inv.Containers[1] = {stack(3, 0, 8), plain(4, 2)};
  inv.Containers[6] = {plain(7, 0)};
  give(inv);

  // Bank actions need the bank open and in reach.
  ASSERT_FALSE(handleInventory(*zone, client, action(52, 105, 0, 0, 4)));
  EXPECT_EQ(words(received().at(0), 5), (wordList{106, 0, 0, 0, 0}));
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, bankTerminal)));
  received();
  ASSERT_FALSE(handleInventory(*zone, client, action(52, 105, 0, 0, 4)));
  ASSERT_EQ(c->inventory->Bank.size(), 3u);
  EXPECT_EQ(c->inventory->Bank.back().Slot, 2u);
  EXPECT_EQ(c->inventory->Bank.back().Count, 6);
  EXPECT_EQ(storedAt(c->inventory->Bank.back().ID).substr(0, 1), "K");
  received();

  // Deleting a container from the bank deletes its contents in one echo.
  ASSERT_FALSE(handleInventory(*zone, client, action(112, 105, 1, 0, 0)));
  EXPECT_EQ(storedAt(6), "");
  EXPECT_EQ(storedAt(7), "");
  EXPECT_FALSE(c->inventory->Containers.contains(6));
  EXPECT_EQ(words(received().at(0), 5), (wordList{112, 105, 1, 0, 0}));

  // Out of reach, a bank action closes the bank.
  c->position = {120, 10, 100};
  ASSERT_FALSE(handleInventory(*zone, client, action(112, 105, 0, 0, 0)));
  EXPECT_FALSE(client->bank);
  EXPECT_EQ(words(received().at(0), 5), (wordList{106, 0, 0, 0, 0}));
  EXPECT_EQ(storedAt(2).substr(0, 1), "K");

  // Backpack: a split in an open window, a join onto an empty slot refused.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  received();
  ASSERT_FALSE(handleInventory(*zone, client, action(52, 107, 65536 + 0, 0, 5)));
  EXPECT_EQ(c->inventory->Containers.at(1).back().Slot, 1u);
  EXPECT_EQ(c->inventory->Containers.at(1).back().Count, 3);
  received();
  ASSERT_FALSE(handleInventory(*zone, client, action(53, 107, 65536 + 0, 107, 65536 + 9)));
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(words(got[0], 5), (wordList{146, 107, 65536 + 9, 0, 0}));
  EXPECT_EQ(typeOf(got[1]), contentsMessage);

  // A delete whose template words name another item does nothing; the right
  // ones delete the one item.
  ASSERT_FALSE(handleInventory(*zone, client, action(112, 107, 65536 + 2, stackTemplate, stackTemplate)));
  EXPECT_TRUE(received().empty());
  ASSERT_FALSE(handleInventory(*zone, client, action(112, 107, 65536 + 2, plainTemplate, plainTemplate)));
  EXPECT_EQ(storedAt(4), "");
  EXPECT_EQ(received().size(), 1u);

  // A split of a plain slot or an empty one closes the window.
  ASSERT_FALSE(handleInventory(*zone, client, action(52, 107, 65536 + 7, 0, 1)));
  EXPECT_EQ(typeOf(received().at(0)), closeMessage);
}

}  // namespace
}  // namespace qv
