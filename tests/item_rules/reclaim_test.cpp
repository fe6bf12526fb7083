// Reclaim at death and through the reclaim window.
#include "item_rules/handlers.hpp"
#include "item_rules/reclaim.hpp"
#include "session/player_death.hpp"

#include "insurance_fixture.hpp"

namespace qv {
namespace {

using wordList = std::vector<std::uint32_t>;
constexpr std::uint32_t noDropTemplate = 510;

// Works with the terminal, client and clock of the insurance fixture and adds a template whose
// items are kept at death.
struct reclaimTest : insuranceTerminalTest {
  void SetUp() override {
    insuranceTerminalTest::SetUp();
    addRecord(noDropTemplate, 51022, {{0, 0x4000000}, {30, 1}});
  }
  std::vector<std::uint8_t> act(std::uint32_t code) { return message(characterActionMessage, {code, 0, 0, 0, 0}); }
  // Moves an entry out of container 106 to the player. The position counts from 0 in the list last
  // sent to the client.
  std::vector<std::uint8_t> take(std::uint32_t position) {
    return message(itemMove, {106, position, characterIdentity, player, 111});
  }
  // Dies now with these items, the loss stored as the damage rules store it.
  void dieWith(playerInventory inv) {
    give(inv);
    // The death is worked out on a copy. The live character takes it over only after the commit,
    // so a failed write leaves the player as it was.
    character d = *c;
    d.health = 0;
    collectReclaim(*zone, d, now());
    auto write = preparePlayerDeath(*zone, d);
    ASSERT_FALSE(zone->databaseWriter.commit(*write));
    rememberPlayerDeath(*zone, d);
    *c = d;
    c->health = 10;  // revived for the window
  }
  // Tells a missing row, "none", from a row without a reclaim time, which gives an empty string.
  std::string reclaimAt(std::uint32_t item) {
    std::string out = "none";
    EXPECT_FALSE(db->forEach(
        "SELECT coalesce(reclaim_at, '') FROM item_locations WHERE item_id = ?",
        [&](const statement& r) -> error { return r.scan(out); }, item));
    return out;
  }
};

TEST_F(reclaimTest, DeathKeepsEquipmentAndNoDropItemsAndLosesTheRest) {
  playerInventory inv;
  inv.LastID = 20;
  // Item 1 is worn in slot 2, item 3 is no-drop, and items 2 and 4 are what can be lost. Item 5
  // lies in backpack 2 and gets no entry of its own.
  inv.Items = {plain(1, 2), backpack(2, 64), gear::item(3, 51022, noDropTemplate, 1, 65), stack(4, 66, 5)};
  inv.Containers[2] = {plain(5, 0)};

  // At level 9 nothing is lost and at 10 the loss begins. The first check uses a copy, so the real
  // death below starts from an untouched character.
  c->level = 9;
  character young = *c;
  young.inventory = box<playerInventory>::of(inv);
  collectReclaim(*zone, young, now());
  EXPECT_TRUE(young.inventory->Reclaim.empty());

  c->level = 10;
  dieWith(inv);
  const auto& lost = c->inventory->Reclaim;
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].Item.ID, 2u);
  EXPECT_EQ(lost[1].Item.ID, 4u);
  EXPECT_EQ(lost[0].AvailableAt, now() + std::chrono::seconds(75));
  EXPECT_EQ(c->inventory->Items.size(), 2u);
  EXPECT_TRUE(c->inventory->Containers.contains(2)) << "the backpack keeps its contents";
  EXPECT_NE(reclaimAt(2), "");
  EXPECT_EQ(reclaimAt(1), "");
}

TEST_F(reclaimTest, TheWindowListsWhatIsAvailableAndGivesItBack) {
  playerInventory inv;
  inv.LastID = 200;
  for (std::uint32_t i = 0; i < 30; ++i) inv.Items.push_back(plain(i + 1, 64 + i));
  dieWith(inv);
  ASSERT_EQ(c->inventory->Reclaim.size(), 30u);

  // A classic client gets nothing; 74 s after death nothing is listed yet.
  client->target = false;
  ASSERT_FALSE(handleReclaim(*zone, client, act(109)));
  EXPECT_TRUE(received().empty());
  client->target = true;
  clk.advance(std::chrono::seconds(74));
  ASSERT_FALSE(handleReclaim(*zone, client, act(109)));
  // The first word is 1009 times the entry count plus one, so an empty list gives 1009 and thirty
  // entries give 31 × 1009.
  EXPECT_EQ(word(received().at(0), 0), 1009u);
  ASSERT_FALSE(handleReclaim(*zone, client, act(110)));
  EXPECT_EQ(words(received().at(0), 1), (wordList{110}));

  clk.advance(std::chrono::seconds(1));
  ASSERT_FALSE(handleReclaim(*zone, client, act(109)));
  auto list = received().at(0);
  EXPECT_EQ(word(list, 0), 31 * 1009u);
  EXPECT_EQ(words(list, 5), (wordList{31 * 1009u, 0, 0x30001, 51022, 1}));
  // Entries take 8 words each after the first word, so the player's ID follows thirty of them at 1
  // + 240 = 241.
  EXPECT_EQ(word(list, 1 + 30 * 8), player);

  // Taking position 0 into the lowest free slot; again: refused with the list.
  ASSERT_FALSE(handleInventory(*zone, client, take(0)));
  EXPECT_EQ(storedAt(1), "P64");
  EXPECT_EQ(reclaimAt(1), "");
  EXPECT_EQ(words(received().at(0), 5), (wordList{106, 0, 50000, player, 48}));
  // Position 0 still means the entry already taken. The other 29 do not move up, so a repeated
  // take cannot hand out a different item.
  ASSERT_FALSE(handleInventory(*zone, client, take(0)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(words(sent[0], 3), (wordList{146, 106, 0}));
  EXPECT_EQ(word(sent[1], 0), 30 * 1009u);

  // A full inventory refuses and keeps the entry.
  c->inventory->Items.clear();
  // Fills slots 64 to 93 in memory alone, which is enough for the handler to find no free slot.
  for (std::uint32_t i = 0; i < 30; ++i) c->inventory->Items.push_back(plain(100 + i, 64 + i));
  ASSERT_FALSE(handleInventory(*zone, client, take(1)));
  EXPECT_EQ(words(received().at(0), 3), (wordList{146, 106, 1}));
  EXPECT_EQ(c->inventory->Reclaim.size(), 29u);

  // Six units from the terminal a take closes the window.
  c->position = {110, 10, 100};
  // The refusal comes first and the closing 110 second, and the client's list is dropped.
  ASSERT_FALSE(handleInventory(*zone, client, take(1)));
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(words(sent[1], 1), (wordList{110}));
  EXPECT_FALSE(client->reclaimItems);
}

TEST_F(reclaimTest, TheWindowListsAtMostAHundred) {
  c->level = 20;
  give(playerInventory{});
  // Fills the losses directly with IDs 1 to 120, available at once, because a death from thirty
  // slots could not produce so many.
  for (std::uint32_t i = 0; i < 120; ++i)
    c->inventory->Reclaim.push_back(reclaimItem{plain(i + 1, 64 + i % 30), now()});
  c->inventory->LastID = 200;
  ASSERT_FALSE(handleReclaim(*zone, client, act(109)));
  auto list = received().at(0);
  EXPECT_EQ(word(list, 0), 101 * 1009u);
  // Entry 99 starts at 1 + 99 × 8 = 793 and its fourth word is the item ID, so the list keeps the
  // first hundred in order.
  EXPECT_EQ(word(list, 1 + 99 * 8 + 3), 100u) << "the hundredth entry";
}

}  // namespace
}  // namespace qv
