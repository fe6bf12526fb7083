// Token and map items: recognised from their templates' shapes, used up from
// the inventory or a backpack for the counters they feed.
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/item_uses.hpp"

#include "use_fixture.hpp"

#include <functional>

namespace qv {
namespace {

// Builds one token template and one map template in the shape the recognisers accept, then checks
// two things: that a change to that shape stops recognition, and what using such an item does to
// the character. SetUp puts both records into the shared content store, and the two shape tests
// edit those records in place and put them back after each row. The use tests send messages
// through handleOwnedItemUse, then compare the packets sent, the inventory in memory and the
// stored item.
constexpr std::uint32_t tokenTemplate = 610, mapTemplate = 611;

// The header words, tick count and target are the same for each function built here, so two
// functions differ only in ID, arguments and requirements.
ItemFunction function(std::uint32_t id, std::vector<ItemArgument> args, std::vector<ItemRequirement> reqs = {}) {
  ItemFunction f;
  f.ID = id;
  f.HeaderWords = {0, 4};
  f.TickCount = 1;
  f.Target = 2;
  f.ArgumentHeader = 9;
  f.Arguments = std::move(args);
  f.Requirements = std::move(reqs);
  return f;
}
ItemArgument integer(std::int32_t v) {
  ItemArgument a;
  a.Integer = v;
  return a;
}
// Takes two hex digits per byte, so "3e" followed by 38 zeros makes 20 bytes.
ItemArgument bytes(std::string hex) {
  ItemArgument a;
  a.BytesHex = std::move(hex);
  return a;
}
ItemArgument text(std::string s) {
  ItemArgument a;
  a.String = std::move(s);
  return a;
}
ItemSection functions(std::vector<ItemFunction> fs) {
  ItemSection s;
  s.Type = 2;
  s.Subtype = 0;
  s.Functions = std::move(fs);
  return s;
}

// A clan token item: 1 token, 1 more above level 9, then the message.
std::vector<ItemFunction> tokenFunctions() {
  // The order matters to the rows below, which reach these functions by index: 0 is the plain
  // amount, 1 the gated amount, 2 the message. The gate {54, 9, 2} is strict: level 10 passes and
  // level 9 does not.
  return {function(53002, {integer(62), integer(1), integer(1), integer(0)}),
          function(53002, {integer(62), integer(1), integer(1), integer(0)}, {{54, 9, 2}}),
          function(53044, {text("Side tokens collected: %d."), bytes("3e" + std::string(38, '0'))})};
}
// A map item: bit 2 of word 470 and the value 8 in word 471.
std::vector<ItemFunction> mapFunctions() {
  return {function(53139, {integer(470), integer(2)}),
          function(53002, {integer(471), integer(8), integer(8), integer(0)})};
}

struct uploadTest : useTest {
  void SetUp() override {
    useTest::SetUp();
    // The order of the pairs matters too: one row below changes the first, and another drops the
    // item delay (294) by removing the last.
    addRecord(tokenTemplate, 51005, {{30, 41}, {212, 1}, {294, 1}},
              {functions(tokenFunctions()), gear::actionSection({ItemAction{3, {}}})});
    addRecord(mapTemplate, 51005, {{30, 41}, {212, 1}}, {functions(mapFunctions())});
  }
  // The store hands out const records, so the cast lets a test edit the one the recognisers read.
  // The result is not checked for null, so the template must have been added first.
  Item& record(std::uint32_t id) { return *const_cast<Item*>(content.item(id)); }
  static ownedItem token(std::uint32_t id, std::uint32_t slot) {
    return {.ID = id, .Type = 51005, .Template = tokenTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
  }
  static ownedItem map(std::uint32_t id, std::uint32_t slot) {
    return {.ID = id, .Type = 51005, .Template = mapTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
  }
};

TEST_F(uploadTest, TokenShapesThatAreNotTokenItems) {
  EXPECT_EQ(tokenUpload(content, token(1, 64)), 62u);
  EXPECT_FALSE(mapUpload(content, token(1, 64)));
  struct row {
    const char* name;
    std::function<void(Item&)> spoil;
  };
  // Each row breaks one part of a shape that was accepted just above, so a failure names the part
  // that is no longer checked.
  const std::vector<row> rows{
      {"another can", [](Item& r) { r.Stats.Pairs[0].Value = 43; }},
      {"no item delay", [](Item& r) { r.Stats.Pairs.pop_back(); }},
      {"the message first", [](Item& r) { std::swap((*r.Sections[0].Functions)[0], (*r.Sections[0].Functions)[2]); }},
      {"a message with 19 bytes",
       [](Item& r) { (*r.Sections[0].Functions)[2].Arguments[1] = bytes("3e" + std::string(36, '0')); }},
      {"two amounts that differ", [](Item& r) { (*r.Sections[0].Functions)[0].Arguments[2] = integer(2); }},
      {"another counter", [](Item& r) { (*r.Sections[0].Functions)[0].Arguments[0] = integer(75); }},
      {"a requirement on another stat", [](Item& r) { (*r.Sections[0].Functions)[1].Requirements[0].Stat = 60; }},
      {"no message", [](Item& r) { (*r.Sections[0].Functions).pop_back(); }},
  };
  for (const row& r : rows) {
    // The copy is restored at the end of each pass, otherwise later rows would be refused because
    // of an earlier row's damage.
    const Item saved = record(tokenTemplate);
    r.spoil(record(tokenTemplate));
    EXPECT_FALSE(tokenUpload(content, token(1, 64))) << r.name;
    record(tokenTemplate) = saved;
  }
}

TEST_F(uploadTest, ATokenAddsOneAmountPerMetFunctionAndIsUsedUp) {
  playerInventory inv;
  inv.LastID = 9;
  inv.ClanTokens = 5;
  inv.Items = {token(1, 64), token(2, 65)};
  give(inv);
  // Level 10 passes the level-9 gate: 1 + 1.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  auto sent = received();
  // The order is the reply, the new counter value, the removal of the item, then the message: 5 +
  // 1 + 1 = 7.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(words(sent[1], 2), (std::vector<std::uint32_t>{62, 7}));
  // The later layout numbers general inventory slots 16 lower, so slot 64 is sent as 48.
  EXPECT_EQ(words(sent[2], 5), (std::vector<std::uint32_t>{112, 104, 64 - 16, tokenTemplate, tokenTemplate}));
  EXPECT_EQ(typeOf(sent[3]), feedbackMessage);
  EXPECT_EQ(std::string(sent[3].begin() + 33, sent[3].begin() + 33 + 25), "Side tokens collected: 7.");
  EXPECT_EQ(c->inventory->ClanTokens, 7u);
  EXPECT_EQ(storedAt(1), "");
  // Below the gate only the first amount counts.
  c->level = 9;
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 65)));
  EXPECT_EQ(c->inventory->ClanTokens, 8u);
  EXPECT_TRUE(c->inventory->Items.empty());
}

TEST_F(uploadTest, TokenRefusalsKeepTheItem) {
  playerInventory inv;
  inv.LastID = 9;
  // The first amount alone would just reach tokenLimit; with the second the total would be
  // tokenLimit + 1, and the use is refused with the item kept.
  inv.ClanTokens = tokenLimit - 1;
  inv.Items = {token(1, 64)};
  give(inv);
  // The second amount would pass the counter's limit.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  // An item outside the inventory page (reached directly: the routing never
  // hands one over).
  playerInventory worn;
  worn.LastID = 9;
  worn.Items = {token(1, 5)};
  // Only the inventory in memory is replaced, so the stored item is still the one in slot 64 that
  // the last check reads.
  c->inventory = box<playerInventory>::of(worn);
  ASSERT_FALSE(uploadToken(*zone, client, 0, use(104, 5), 62));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& p : sent) EXPECT_EQ(status(p), useRefused);
  EXPECT_EQ(storedAt(1), "P64");
}

TEST_F(uploadTest, AMapSetsBitsInTwoWordsAndLeavesNoEmptyBackpack) {
  // Bit 2 gives 1 << 2 = 4 for word 470, the 8 goes to word 471 as it is, and word 472 stays 0.
  EXPECT_EQ(mapUpload(content, map(1, 64)), (std::array<std::uint32_t, 3>{4, 8, 0}));
  playerInventory inv;
  inv.LastID = 9;
  // One bit is set beforehand in each of the first two words: 1 | 4 = 5 shows that old bits are
  // kept, and 8 | 8 = 8 that the value is not added.
  inv.MapFlags = {1, 8, 0};
  inv.Items = {backpack(1, 64)};
  inv.Containers[1] = {map(2, 3)};
  give(inv);
  // The backpack has to be opened first, because a use of its contents names the handle: 65536 + 3
  // is handle 1, slot 3.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));  // handle 1
  received();
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 65536 + 3)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(words(sent[1], 2), (std::vector<std::uint32_t>{470, 5}));
  EXPECT_EQ(words(sent[2], 2), (std::vector<std::uint32_t>{471, 8}));  // already set: resent unchanged
  EXPECT_EQ(words(sent[3], 2), (std::vector<std::uint32_t>{472, 0}));
  // Unlike a general inventory slot, the backpack position is sent back unshifted.
  EXPECT_EQ(words(sent[4], 5), (std::vector<std::uint32_t>{112, 107, 65536 + 3, mapTemplate, mapTemplate}));
  EXPECT_EQ(c->inventory->MapFlags, (std::array<std::uint32_t, 3>{5, 8, 0}));
  // The map was the only item inside, so the backpack's container entry goes with it.
  EXPECT_FALSE(c->inventory->Containers.contains(1));
  EXPECT_EQ(storedAt(2), "");
}

TEST_F(uploadTest, MapShapesThatAreOrdinaryItems) {
  struct row {
    const char* name;
    std::function<void(Item&)> spoil;
  };
  // Bit 32 lies past the end of a 32-bit word, and 473 is just past the three map words 470 to
  // 472.
  const std::vector<row> rows{
      {"two values that differ", [](Item& r) { (*r.Sections[0].Functions)[1].Arguments[2] = integer(9); }},
      {"a last argument not 0", [](Item& r) { (*r.Sections[0].Functions)[1].Arguments[3] = integer(1); }},
      {"bit 32", [](Item& r) { (*r.Sections[0].Functions)[0].Arguments[1] = integer(32); }},
      {"another stat", [](Item& r) { (*r.Sections[0].Functions)[0].Arguments[0] = integer(473); }},
      {"a requirement",
       [](Item& r) {
         (*r.Sections[0].Functions)[0].Requirements = {{54, 1, 2}};
       }},
      {"an item delay",
       [](Item& r) {
         // This is the pair the token template carries and the map template must not.
         r.Stats.Pairs.push_back(ItemStat{294, 1});
       }},
  };
  for (const row& r : rows) {
    const Item saved = record(mapTemplate);
    r.spoil(record(mapTemplate));
    EXPECT_FALSE(mapUpload(content, map(1, 64))) << r.name;
    record(mapTemplate) = saved;
  }
}

}  // namespace
}  // namespace qv
