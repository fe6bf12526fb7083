// The use message: its checks and rising sequence, the routing of owned
// items, the container windows it opens and closes, and the terminal use
// that opens the bank.
#include "item_rules/bank.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/timed_equipment.hpp"
#include "stats/stats.hpp"

#include "use_fixture.hpp"

#include <functional>

namespace qv {
namespace {

TEST_F(useTest, AUseIsTakenOnlyWithItsWordsAndARisingSequence) {
  playerInventory inv;
  inv.LastID = 5;
  inv.Items = {backpack(1, 64)};
  give(inv);

  // Every fixed word, the sender and the client's state is checked; a
  // failing message is ignored without an answer and keeps the sequence.
  struct bad {
    const char* name;
    std::size_t at;
    std::uint32_t value;
  };
  for (const bad& b : {bad{"identity type", 4, 1}, bad{"sender", 8, 8}, bad{"word 16", 16, 1}, bad{"word 24", 24, 2},
                       bad{"flag", 28, 2}, bad{"user type", 32, 1}, bad{"user", 36, 8}}) {
    auto m = use(104, 64, 50);
    putU32(m, b.at, b.value);
    ASSERT_FALSE(handleOwnedItemUse(*zone, client, m)) << b.name;
    EXPECT_TRUE(received().empty()) << b.name;
    EXPECT_EQ(client->useSequence, 0u) << b.name;
  }
  client->target = false;
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64, 50)));
  client->target = true;
  c->health = 0;
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64, 50)));
  c->health = 10;
  EXPECT_TRUE(received().empty());

  // The flag word may be 0 for an owned item; the reply repeats the body.
  auto first = use(104, 64, 50, 0);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, first));
  auto sent = received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(aboutOf(sent[0]), player);
  for (std::size_t w = 1; w < 7; ++w) EXPECT_EQ(word(sent[0], w), getU32(first, 16 + 4 * w)) << w;
  EXPECT_EQ(word(sent[0], 7), 48u);  // slot 64 in the later numbering
  EXPECT_EQ(client->useSequence, 50u);

  // The same or a lower sequence is ignored; a sequence compares unsigned.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64, 50)));
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64, 49)));
  EXPECT_TRUE(received().empty());
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64, 0x80000000)));
  EXPECT_EQ(received().size(), 2u);  // the reply and the close
  EXPECT_EQ(client->useSequence, 0x80000000u);
}

TEST_F(useTest, ContainersOpenWithTheLowestFreeHandleAndToggle) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {backpack(1, 64), backpack(2, 65), wornBackpack(3, 20), plain(4, 66)};
  inv.Containers[1] = {stack(5, 3, 12)};
  give(inv);

  // First open of a carried container: description (104), then contents.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(typeOf(sent[1]), descriptionMessage);
  EXPECT_EQ(identityTypeOf(sent[1]), 51017u);
  EXPECT_EQ(aboutOf(sent[1]), 1u);
  EXPECT_EQ(byteOf(sent[1], 24), 104);
  EXPECT_EQ(byteOf(sent[1], 25), 48);
  EXPECT_EQ(getU32(sent[1], 29 + 30), 23u);
  EXPECT_EQ(getU32(sent[1], 29 + 34), backpackTemplate);
  EXPECT_EQ(getU32(sent[1], 29 + 78), 3u);
  EXPECT_EQ(typeOf(sent[2]), contentsMessage);
  EXPECT_EQ(words(sent[2], 13), (std::vector<std::uint32_t>{2 * 1009, 3, 3 * 65536 + 12, 51005, 5, stackTemplate,
                                                            stackTemplate, 1, 0, 51017, 1, 1, 1}));

  // A worn container (by its slot on the armour page) gets where 102 and
  // handle 2; one used by its id gets handle 3.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(102, 20)));
  sent = received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(byteOf(sent[1], 24), 102);
  EXPECT_EQ(word(sent[2], 3), 2u);  // empty: count, container, id, handle
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(51017, 2)));
  EXPECT_EQ(word(received()[2], 3), 3u);

  // Toggling closes, then shows only the contents under the same handle.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(typeOf(sent[1]), closeMessage);
  EXPECT_FALSE(client->backpacks.at(1)->open);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(typeOf(sent[1]), contentsMessage);
  EXPECT_EQ(word(sent[1], 10), 1u);
  EXPECT_EQ(client->backpacks.size(), 3u);

  // Nothing to open: the refusal. A slot outside the page is ignored.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 66)));
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 70)));
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(51017, 4)));
  sent = received();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& p : sent) EXPECT_EQ(status(p), useRefused);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 94)));
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(102, 15)));
  EXPECT_TRUE(received().empty());
}

TEST_F(useTest, BackpackSlotsAndPendingRequests) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {backpack(1, 64), plain(4, 66)};
  inv.Containers[1] = {plain(5, 3)};
  give(inv);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  received();

  // An empty backpack slot: refused, then the slot emptied in the view.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 65536 + 4)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{112, 107, 65536 + 4, 0, 0}));

  // An item no feature takes goes to the remote bank, which refuses it.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 65536 + 3)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_FALSE(client->bank);

  // An unknown handle or a slot past 20 is ignored.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 2 * 65536 + 3)));
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 65536 + 21)));
  EXPECT_TRUE(received().empty());

  // While an equipment move is pending every use is refused.
  client->equipment = box<equipmentMove>::of();
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_TRUE(client->backpacks.at(1)->open);
}

TEST_F(useTest, BankTerminalReachSequenceAndList) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Bank = {backpack(1, 0), stack(2, 4, 30)};
  give(inv);
  const std::uint32_t terminal = bankTerminal;

  // 5 m from the terminal is within reach; 5.01 m is not.
  c->position = {103, 10, 99};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, terminal)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(typeOf(sent[1]), bankListMessage);
  EXPECT_EQ(words(sent[1], 20), (std::vector<std::uint32_t>{0,
                                                            0,
                                                            player,
                                                            3 * 1009,
                                                            0,
                                                            2 * 65536 + 1,
                                                            51017,
                                                            1,
                                                            backpackTemplate,
                                                            backpackTemplate,
                                                            1,
                                                            0,
                                                            4,
                                                            3 * 65536 + 30,
                                                            51005,
                                                            2,
                                                            stackTemplate,
                                                            stackTemplate,
                                                            1,
                                                            0}));
  ASSERT_TRUE(client->bank);
  EXPECT_EQ(client->bank->position, (vec3{103, 10, 99}));

  client->bank.reset();
  c->position = {103, 10, 98.99f};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, terminal)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_FALSE(client->bank);

  // The same sequence twice: answered once.
  c->position = {100, 10, 100};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, terminal, 100)));
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, terminal, 100)));
  EXPECT_EQ(received().size(), 2u);
  sequence = 100;

  // A wrong length fails; a classic client gets nothing; a pending move refuses.
  auto shortUse = use(51005, terminal);
  shortUse.pop_back();
  EXPECT_EQ(handleBankUse(*zone, client, shortUse).message(), "invalid bank use length");
  client->bank.reset();
  client->target = false;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, terminal)));
  EXPECT_TRUE(received().empty());
  client->target = true;
  client->equipment = box<equipmentMove>::of();
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, terminal)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_FALSE(client->bank);
}

TEST_F(useTest, TheRemoteBankOpensForASkilledHighLevelTrader) {
  const ownedItem remote{
      .ID = 3, .Type = 51018, .Template = remoteBankTemplate, .Quality = 100, .Slot = 64, .Count = 1, .Ammo = 0};
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {remote};
  inv.Bank = {stack(2, 4, 30)};
  give(inv);
  const auto trained = [&](std::uint16_t value) {
    for (const trainedStat& s : trainingStats(c->stats))
      if (s.stat == 162) *s.value = value;
  };
  const auto qualify = [&] {
    c->profession = 8;
    c->level = 100;
    trained(1000);
    c->inventory->Items = {remote};
  };
  struct refusal {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<refusal> refusals{
      {"another profession", [&] { c->profession = 1; }},
      {"below level 100", [&] { c->level = 99; }},
      {"without the skill", [&] { trained(0); }},
      {"another quality", [&] { c->inventory->Items[0].Quality = 99; }},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    qualify();
    r.spoil();
    ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
    const auto sent = received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status(sent[0]), useRefused);
    EXPECT_FALSE(client->bank);
  }
  qualify();
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  const auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(typeOf(sent[1]), bankListMessage);
  ASSERT_TRUE(client->bank);
  EXPECT_EQ(client->bank->position, c->position) << "the bank stays open near where it was opened";
}

TEST_F(useTest, BankCloseNeedsItsExactWords) {
  client->bank = box<bankSession>::of();
  std::vector<std::uint8_t> close = message(characterActionMessage, {106, 0, 0, 0, 1});
  ASSERT_FALSE(handleBankClose(*zone, client, close));
  EXPECT_TRUE(client->bank);
  putU32(close, 32, 0);
  ASSERT_FALSE(handleBankClose(*zone, client, close));
  EXPECT_FALSE(client->bank);
  close.push_back(0);
  EXPECT_EQ(handleBankClose(*zone, client, close).message(), "invalid bank close length");
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace qv
