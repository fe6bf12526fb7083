// Tradeskill combinations (character action 81).
#include "item_rules/handlers.hpp"

#include "use_fixture.hpp"

namespace qv {
namespace {

constexpr std::uint32_t coil = 95577, flask = 161699, chargedCoil = 158416;
constexpr std::uint32_t mortar = 154331, sprig = 42640, tincture = 154358;
constexpr std::uint32_t combinationResult = 0x052E2F0C;

// Sets up two recipes: coil and flask use up both inputs, while mortar and sprig use up only the
// second, the mortar being a tool.
struct combinationTest : useTest {
  void SetUp() override {
    useTest::SetUp();
    for (auto [id, q] :
         {std::pair{coil, 25u}, {flask, 40u}, {chargedCoil, 30u}, {mortar, 10u}, {sprig, 5u}, {tincture, 10u}}) {
      addRecord(id, 51005, {{30, 0x201}});  // stackable
      // Quality goes to the record just added, so this line has to follow addRecord directly.
      content.ItemRecords.back().Quality = q;
    }
    // Credits (61) stand in for a trained skill: a plain number to set.
    content.ItemCombinations[coil][flask] = {
        .Result = chargedCoil, .Skills = {{54, 5}, {61, 100}}, .Consume = {true, true}};
    // Recipes are looked up by the first input and then the second, so the order in which a player
    // combines them matters. The two Consume values follow the same order.
    content.ItemCombinations[mortar][sprig] = {.Result = tincture, .Skills = {{54, 3}}, .Consume = {false, true}};
  }
  static ownedItem made(std::uint32_t id, std::uint32_t templ, std::uint32_t q, std::uint32_t slot,
                        std::uint16_t count = 1) {
    return {.ID = id, .Type = 51005, .Template = templ, .Quality = q, .Slot = slot, .Count = count, .Ammo = 0};
  }
  std::vector<std::uint8_t> combine(std::uint32_t first, std::uint32_t second, std::uint32_t page = 104) {
    // Both inputs are named by page and slot and share one page here, which lets a test move them
    // both off the inventory page with a single argument.
    return message(characterActionMessage, {81, page, first, page, second});
  }
};

TEST_F(combinationTest, ARecipeReplacesItsConsumedInputsInOneSave) {
  playerInventory inv;
  inv.LastID = 9;
  // Exactly the 100 that the recipe asks for, so meeting the requirement is enough.
  inv.Credits = 100;
  inv.Items = {made(1, coil, 25, 64), plain(2, 65), made(3, flask, 40, 66)};
  give(inv);
  ASSERT_FALSE(handleItemCombination(*zone, client, combine(64, 66)));
  auto sent = received();
  // One removal notice for each consumed input, in input order, and then the result. The
  // uninvolved item in slot 65 is not mentioned.
  ASSERT_EQ(sent.size(), 3u);
  // The notice counts slots from 16 lower than the inventory does, so slot 64 is sent as 48 and
  // slot 66 as 50.
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{112, 104, 64 - 16, coil, coil}));
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{112, 104, 66 - 16, flask, flask}));
  EXPECT_EQ(typeOf(sent[2]), combinationResult);
  EXPECT_EQ(words(sent[2], 4), (std::vector<std::uint32_t>{chargedCoil, chargedCoil, 30, 1}));
  // The result takes the lowest free slot (the first input's) and a new id.
  ASSERT_EQ(c->inventory->Items.size(), 2u);
  // The inputs are removed and the result is appended, so it is the last item of the list.
  const ownedItem& result = c->inventory->Items.back();
  EXPECT_EQ(result.Template, chargedCoil);
  EXPECT_EQ(result.Slot, 64u);
  // The inventory had given out ids up to 9. The new id must lie above that, and both the
  // inventory's last id and the zone's counter must move with it, or a later item could get the
  // same id.
  EXPECT_GT(result.ID, 9u);
  EXPECT_EQ(c->inventory->LastID, result.ID);
  EXPECT_EQ(zone->nextItem, result.ID);
  // "P64" is the player's slot 64, and an empty text means that the item is no longer stored. The
  // new item and the two removals have to reach the database together.
  EXPECT_EQ(storedAt(result.ID), "P64");
  EXPECT_EQ(storedAt(1), "");
  EXPECT_EQ(storedAt(3), "");
}

TEST_F(combinationTest, AToolRecipeKeepsTheFirstInputAndSendsOneNotice) {
  playerInventory inv;
  inv.LastID = 9;
  // This recipe asks only for stat 54, so the inventory needs no credits.
  inv.Items = {made(1, mortar, 10, 64), made(2, sprig, 5, 65)};
  give(inv);
  ASSERT_FALSE(handleItemCombination(*zone, client, combine(64, 65)));
  auto sent = received();
  // Only the sprig is consumed, so there is one removal notice before the result.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{112, 104, 65 - 16, sprig, sprig}));
  EXPECT_EQ(typeOf(sent[1]), combinationResult);
  EXPECT_EQ(slotOf(1), 64u);
  EXPECT_EQ(c->inventory->Items.back().Template, tincture);
  EXPECT_EQ(c->inventory->Items.back().Slot, 65u);  // the consumed input's slot
}

TEST_F(combinationTest, RefusalsNameTheReasonAndChangeNothing) {
  playerInventory inv;
  inv.LastID = 9;
  // One short of the 100 required.
  inv.Credits = 99;
  inv.Items = {made(1, coil, 25, 64), made(3, flask, 40, 66)};
  give(inv);
  // Swapped inputs are no recipe.
  ASSERT_FALSE(handleItemCombination(*zone, client, combine(66, 64)));
  // The first failing skill, after the level passed.
  ASSERT_FALSE(handleItemCombination(*zone, client, combine(64, 66)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  // With no recipe, the refusal carries no detail. The second refusal names the failing stat 61
  // and the 100 it needs, so the client can tell the player what is missing.
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{84, 2, 0, 0, 0}));
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{84, 32, 0, 61, 100}));
  EXPECT_EQ(c->inventory->Items.size(), 2u);
  EXPECT_EQ(storedAt(1), "P64");
}

TEST_F(combinationTest, MessagesThatDoNotFitAreIgnored) {
  // This item has type 51054, unlike the other records here, and gets a working recipe with no
  // skill requirement. The recipe would succeed if it were looked up first.
  addRecord(28564, 51054, {{30, 9}});
  content.ItemCombinations[28564][flask] = {.Result = chargedCoil, .Skills = {}, .Consume = {false, true}};
  playerInventory inv;
  inv.LastID = 9;
  // More than enough credits, so that no combination here can fail for lack of them.
  inv.Credits = 500;
  inv.Items = {made(1, coil, 25, 64), made(2, coil, 25, 65, 2), made(3, flask, 40, 66),
               ownedItem{.ID = 4, .Type = 51054, .Template = 28564, .Quality = 1, .Slot = 67, .Count = 1}};
  give(inv);
  struct row {
    const char* name;
    std::vector<std::uint8_t> m;
  };
  // Each row breaks one condition: the coil in slot 65 has a count of 2, slot 70 is empty, 94 lies
  // past the inventory, and 105 is a page other than the inventory's. They are dropped without an
  // answer or an error, unlike a missing recipe, which is refused with a message.
  std::vector<row> rows{{"a stacked input", combine(65, 66)},
                        {"one slot twice", combine(64, 64)},
                        {"an empty slot", combine(64, 70)},
                        {"a slot past the inventory", combine(64, 94)},
                        {"another page", combine(64, 66, 105)}};
  for (const row& r : rows) {
    ASSERT_FALSE(handleItemCombination(*zone, client, r.m)) << r.name;
    EXPECT_TRUE(received().empty()) << r.name;
  }
  // The key copier first goes to the key copy, though a recipe exists: a
  // flask is no key, so the copy is refused.
  ASSERT_FALSE(handleItemCombination(*zone, client, combine(67, 66)));
  const auto refused = received();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(words(refused[0], 5), (std::vector<std::uint32_t>{84, 2, 0, 0, 0}));
  // Coil and flask in slots 64 and 66 would combine with these credits, so the cleared flag alone
  // is what keeps the handler silent.
  client->target = false;
  ASSERT_FALSE(handleItemCombination(*zone, client, combine(64, 66)));
  EXPECT_TRUE(received().empty());
  // All four items are still there, so neither the ignored messages nor the refused copy consumed
  // anything.
  EXPECT_EQ(c->inventory->Items.size(), 4u);
  auto shortMessage = combine(64, 66);
  shortMessage.pop_back();
  // The target flag is still false here, so the length must be checked before it. A wrong length
  // is a real error, not a message to be ignored.
  EXPECT_EQ(handleItemCombination(*zone, client, shortMessage).message(), "invalid item combination length");
}

}  // namespace
}  // namespace qv
