/*
 * Checks the item rules one layer at a time on a handful of records made in code. The fixture
 * fills the tables once per test; the tests then go from choosing the records for a quality,
 * through interpolated stats and requirement lists, to slots, bonuses, weapons and whole
 * inventories. Later layers rest on earlier ones: a bonus, for example, needs both the slot rule
 * and the interpolated amount. Most tests are tables of rows, so a new case is usually one more
 * line with its expected value.
 */
#include "items/equipment.hpp"
#include "items/gear_content.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv {
namespace {

using gear::item;

// Templates of the fixture.
constexpr std::uint32_t vestLow = 10, vestHigh = 11, pikeLow = 20, pikeHigh = 21, rodLow = 22, rodHigh = 23, belt = 30,
                        deck = 31, hudGear = 32, lowArmour = 33, implant = 40, courierPack = 50, satchel = 51,
                        charm = 60, seal = 70;

struct itemRulesTest : ::testing::Test {
  // Must stay above t, which is bound to its tables member.
  gear::content c;
  const gameContent& t = c.tables;

  itemRulesTest() {
    using gear::actionSection, gear::req, gear::wear, gear::wearSection;
    // Stat 298 is a bit mask of slots, counted from a base that depends on the kind of gear. Here
    // 32 is bit 5, and armour counts from slot 16, so the vest goes in slot 21. Stat 1 rises and
    // stat 2 falls over the same range, which tests rounding in both directions.
    c.add(vestLow, 51022, 1, {{30, 5}, {76, 2}, {298, 32}, {1, 10}, {2, 210}, {74, 100}, {79, 7}},
          {wearSection({wear(1, 10)}), actionSection({{6, {req(54, 0, 2)}}})});
    c.add(vestHigh, 51022, 200, {{30, 5}, {76, 2}, {298, 32}, {1, 210}, {2, 10}, {74, 10100}, {79, 8}},
          {wearSection({wear(1, 200)}), actionSection({{6, {req(54, 150, 2)}}})});
    c.family(vestLow, vestHigh);
    c.add(pikeLow, 51018, 1, {{298, 64}, {286, 5}, {285, 12}},
          {gear::skillMix(102, 100), actionSection({{8, {req(103, 4, 2)}}})});
    c.add(pikeHigh, 51018, 200, {{298, 64}, {286, 120}, {285, 300}},
          {gear::skillMix(102, 100), actionSection({{8, {req(103, 600, 2)}}})});
    c.family(pikeLow, pikeHigh);
    c.add(rodLow, 51018, 10, {{298, 64}, {286, 4}, {285, 8}}, {actionSection({{8, {req(102, 40, 2)}}})});
    c.add(rodHigh, 51018, 20, {{298, 64}, {286, 6}, {285, 12}}, {actionSection({{8, {req(102, 80, 2)}}})});
    c.family(rodLow, rodHigh);
    c.add(belt, 51022, 10, {{30, 5}, {76, 1}, {298, 128}, {211, 50}}, {wearSection({wear(45, 2)})});
    // 32256 is bits 9 to 14, one for each deck slot.
    c.add(deck, 51022, 10, {{30, 5}, {76, 1}, {298, 32256}, {211, 0}}, {wearSection({wear(181, 2)})});
    // Bits 6 and 2 are both set, yet only slot 2 may accept it: slot 6 is the weapon hand, and
    // this is not a weapon.
    c.add(hudGear, 51022, 10, {{30, 5}, {76, 1}, {298, 64 | 4}}, {wearSection({wear(17, 1)})});
    c.add(lowArmour, 51022, 10, {{30, 5}, {76, 2}, {298, 1}}, {wearSection({wear(17, 1)})});
    c.add(implant, 51022, 10, {{30, 5}, {76, 3}, {298, 2}},
          {wearSection({wear(17, 5)}), actionSection({{7, {req(54, 5, 2)}}})});
    c.add(courierPack, 51017, 10, {{30, 13}, {298, 8}}, {actionSection({{6, {req(54, 0, 2)}}})});
    c.add(satchel, 51017, 1, {{30, 9}});
    // Two functions with different ids add to the same stat, so a bonus that stopped at the first
    // match would give 7 instead of 10.
    c.add(charm, 51022, 5, {{30, 5}, {76, 2}, {298, 4}}, {wearSection({wear(17, 7), wear(17, 3, 53012)})});
    c.add(seal, 51005, 1, {{0, 0x8000000}, {30, 1}});
    c.add(117294, 51022, 15, {{30, 5}, {298, 2}});
    c.add(117322, 51022, 30, {{30, 5}, {298, 2}});
  }
};

// A family item gets the pair of records around its quality, and an end of the range gives that
// end twice. When the quality is 0 or out of range, or the type differs from the record's kind,
// the item's own template fills both places. The nearest record goes by distance: 100 is 99 above
// the low end and 100 below the high one, while 101 is 100 above and 99 below.
TEST_F(itemRulesTest, QualityPairAndNearestTemplate) {
  struct row {
    ownedItem item;
    std::array<std::uint32_t, 2> pair;
    std::uint32_t nearest;
  };
  const std::vector<row> rows{
      {item(1, 51022, vestLow, 1, 21), {vestLow, vestLow}, vestLow},       // the low end: low template only
      {item(1, 51022, vestLow, 200, 21), {vestHigh, vestHigh}, vestHigh},  // the high end
      {item(1, 51022, vestHigh, 100, 21), {vestLow, vestHigh}, vestLow},   // 99 from low, 100 from high
      {item(1, 51022, vestHigh, 101, 21), {vestLow, vestHigh}, vestHigh},  // 100 each way: ties go high
      {item(1, 51022, vestLow, 0, 21), {vestLow, vestLow}, vestLow},       // quality 0
      {item(1, 51018, vestLow, 50, 21), {vestLow, vestLow}, vestLow},      // type is not the template's kind
      {item(1, 51022, vestLow, 300, 21), {vestLow, vestLow}, vestLow},     // outside the family's range
      {item(1, 51022, belt, 10, 7), {belt, belt}, belt},                   // no family
  };
  for (const row& r : rows) {
    EXPECT_EQ(templateIDs(t, r.item), r.pair) << r.item.Template << " q" << r.item.Quality;
    EXPECT_EQ(templateDefinition(t, r.item), t.item(r.nearest)) << r.item.Template << " q" << r.item.Quality;
  }
}

// Values between the ends are rounded to the nearest whole number. Stat 1 at quality 100 is 10 +
// 200 × 99 / 199 = 109.497, so 109; stat 2 is 210 - 99.497 = 110.503, so 111. The price of 2575 is
// what 100 + 10,000 × (99 / 199)² rounds to. Passing the same record twice leaves no quality span
// to divide by and must return the stored value.
TEST_F(itemRulesTest, InterpolatedStats) {
  const Item* low = t.item(vestLow);
  const Item* high = t.item(vestHigh);
  struct row {
    const Item* l;
    const Item* h;
    std::uint32_t quality, stat;
    std::int32_t want;
  };
  const std::vector<row> rows{
      {low, high, 1, 1, 10},      {low, high, 200, 1, 210},
      {low, high, 100, 1, 109},   {low, high, 100, 2, 111},     // falling values: 210 at 1, 10 at 200
      {low, high, 100, 74, 2575},                               // the price bends: the line gives 5,075
      {low, high, 1, 74, 100},    {low, high, 200, 74, 10100},  // no bend at the ends
      {low, high, 77, 54, 77},    {low, low, 5, 54, 5},         // stat 54 is the quality
      {low, high, 100, 79, 7},    {low, high, 101, 79, 8},      // the nearer record; ties go high
      {low, low, 100, 1, 10},
  };
  for (const row& r : rows)
    EXPECT_EQ(interpolateItemStat(r.l, r.h, r.quality, r.stat), r.want) << "stat " << r.stat << " q" << r.quality;
  // The same value as in the table above, but here the pair is looked up from the owned item.
  EXPECT_EQ(templateStat(t, item(1, 51022, vestLow, 100, 21), 1), 109);
}

// A requirement list is read in postfix order: tests push results, and the operators AND, OR and
// NOT combine those already there. With too few results for an operator the list fails. Without a
// joining operator the last result decides, except that a failed test with operator 18 ends the
// list at once. A test that cannot be answered fails the whole list, even when OR joins it to a
// true one.
TEST(requirementLists, Operators) {
  // Stat 54 is the level; stat 7 reads 3; stat 9 is a stat the test cannot give.
  int level = 15;
  // The second field of the result says whether the test could be answered at all; the empty
  // result stands for one that could not.
  const statTest test = [&](std::int32_t stat, std::int32_t value, std::int32_t op) -> statTestResult {
    if (stat == 9 || (op != 0 && op != 1 && op != 2 && op != 18)) return {};
    const std::int32_t have = stat == 54 ? level : 3;
    if (op == 0 || op == 18) return {have == value, true};
    return {op == 1 ? have < value : have > value, true};
  };
  using gear::req;
  const ItemRequirement levelOver14 = req(54, 14, 2), sevenIs3 = req(7, 3, 0), sevenIs4 = req(7, 4, 0);
  const ItemRequirement AND = req(0, 0, 4), OR = req(0, 0, 3), NOT = req(0, 0, 42);
  struct row {
    std::string name;
    std::vector<ItemRequirement> list;
    bool at15, at14;
  };
  const std::vector<row> rows{
      {"empty", {}, true, true},
      {"level and stat", {levelOver14, sevenIs3, AND}, true, false},
      {"or", {levelOver14, sevenIs4, OR}, true, false},
      {"not of or", {levelOver14, sevenIs4, OR, NOT}, false, true},
      {"or short of values", {levelOver14, OR}, false, false},
      {"not on nothing", {NOT}, false, false},
      {"two tests: the last counts", {sevenIs4, levelOver14}, true, false},
      {"less than", {req(54, 15, 1)}, false, true},
      {"must fails at once", {req(54, 15, 18), sevenIs3}, true, false},
      {"unknown test", {req(9, 1, 2), sevenIs3, OR}, false, false},
      {"unknown operator", {req(54, 1, 77)}, false, false},
  };
  for (const row& r : rows) {
    // The callback holds level by reference, so changing it here changes what the next evaluation
    // reads.
    level = 15;
    EXPECT_EQ(requirementsMet(r.list, test), r.at15) << r.name;
    level = 14;
    EXPECT_EQ(requirementsMet(r.list, test), r.at14) << r.name;
  }
}

// Requirement values are interpolated like stats before the callback sees them: 4 + 596 × 99 / 199
// = 300.503, which rounds to 301.
TEST_F(itemRulesTest, RequirementsTakeTheItemsQuality) {
  // The wield requirement 103 > 4 … 600 is 301 at quality 100.
  std::int32_t asked = 0;
  const statTest test = [&](std::int32_t, std::int32_t value, std::int32_t) -> statTestResult {
    asked = value;
    return {true, true};
  };
  EXPECT_TRUE(requirementsMet(t, item(1, 51018, pikeLow, 100, 6), actionWield, test));
  EXPECT_EQ(asked, 301);
  EXPECT_TRUE(requirementsMet(t, item(1, 51018, pikeLow, 200, 6), actionWield, test));
  EXPECT_EQ(asked, 600);
  // The value -1 survives only if the callback is not called: a record without the asked action
  // has no requirements to fail.
  asked = -1;
  EXPECT_TRUE(requirementsMet(t, item(1, 51018, pikeLow, 100, 6), actionWear, test));  // no such action
  EXPECT_EQ(asked, -1);
}

// The fitting slots are the bits of stat 298 added to the base of the kind: 0 for weapons,
// weapon-class gear and vehicles, 16 for armour and containers, 32 for implants. The implant has
// 2, which is bit 1, so it goes in slot 33. A record without a family fits only at its own
// quality, which is why the implant is refused at 11.
TEST_F(itemRulesTest, SlotFitPerKind) {
  struct row {
    std::string name;
    ownedItem item;
    std::vector<std::uint32_t> fits;  // every slot from 0 to 64 that it fits
  };
  const std::vector<row> rows{
      {"wieldable weapon", item(1, 51018, pikeLow, 50, 6), {6}},
      {"belt (weapon-class gear)", item(1, 51022, belt, 10, 7), {7}},
      {"deck", item(1, 51022, deck, 10, 9), {9, 10, 11, 12, 13, 14}},
      {"weapon-class gear with the hand's bit", item(1, 51022, hudGear, 10, 2), {2}},
      {"armour with bit 0", item(1, 51022, lowArmour, 10, 16), {16}},
      {"armour of a family", item(1, 51022, vestLow, 100, 21), {21}},
      {"armour outside its range", item(1, 51022, vestLow, 300, 21), {}},
      {"implant", item(1, 51022, implant, 10, 33), {33}},
      {"implant at another quality", item(1, 51022, implant, 11, 33), {}},
      {"wearable container", item(1, 51017, courierPack, 10, 19), {19}},
      {"wearable container of quality 0", item(1, 51017, courierPack, 0, 19), {}},
      {"plain backpack", item(1, 51017, satchel, 1, 19), {}},
      {"ground vehicle", item(1, 51022, 117294, 15, 1), {1}},
      {"flying vehicle", item(1, 51022, 117322, 30, 1), {1}},
      {"117294 at quality 16 is no vehicle", item(1, 51022, 117294, 16, 1), {}},
      {"plain item", item(1, 51005, seal, 1, 64), {}},
  };
  for (const row& r : rows) {
    std::vector<std::uint32_t> got;
    // The sweep passes the slot separately from the item's own Slot, and includes 64 so that a
    // plain inventory position is seen to be refused too.
    for (std::uint32_t slot = 0; slot <= 64; ++slot)
      if (fitsEquipmentSlot(t, r.item, slot)) got.push_back(slot);
    EXPECT_EQ(got, r.fits) << r.name;
  }
}

// The item counts only while it sits in an equipment slot it fits. Each tier takes a quarter off
// every function on its own, with the part taken off cut to a whole number: at tier 1, 7 loses 1
// and 3 loses 0, leaving 9, where a quarter off the sum of 10 would leave 8. The vest's amount at
// quality 100 is 10 + 190 × 99 / 199 = 104.52, so 105.
TEST_F(itemRulesTest, EquipmentBonus) {
  const ownedItem charmWorn = item(1, 51022, charm, 5, 18);  // wear functions 7 and 3 on stat 17
  struct row {
    std::string name;
    ownedItem item;
    std::uint32_t stat;
    std::int32_t tier, want;
  };
  const std::vector<row> rows{
      {"both functions count", charmWorn, 17, 0, 10},
      {"tier 1 takes a quarter of each", charmWorn, 17, 1, 6 + 3},  // 7 - 1, 3 - 0
      {"tier 3", charmWorn, 17, 3, 2 + 1},                          // 7 - 5, 3 - 2
      {"tier 4 leaves nothing", charmWorn, 17, 4, 0},
      {"another stat", charmWorn, 18, 0, 0},
      {"in the inventory", item(1, 51022, charm, 5, 70), 17, 0, 0},
      {"in a slot it does not fit", item(1, 51022, charm, 5, 19), 17, 0, 0},
      {"family amount at quality 100", item(1, 51022, vestLow, 100, 21), 1, 0, 105},
      {"family amount at the high end", item(1, 51022, vestHigh, 200, 21), 1, 0, 200},
  };
  for (const row& r : rows) EXPECT_EQ(equipmentBonus(t, r.item, r.stat, r.tier), r.want) << r.name;
}

TEST_F(itemRulesTest, EquipDelayAndWeaponRecord) {
  // Stat 211 counts hundredths of a second, so 50 is 500 ms. A stored 0 means no delay, while the
  // charm, which lacks the stat, gets 100 ms.
  EXPECT_EQ(equipDelay(t, item(1, 51022, belt, 10, 7)), std::chrono::milliseconds(500));
  EXPECT_EQ(equipDelay(t, item(1, 51022, deck, 10, 9)), std::chrono::milliseconds(0));
  EXPECT_EQ(equipDelay(t, item(1, 51022, charm, 5, 18)), std::chrono::milliseconds(100));

  // Halfway between 10 and 20 the high record is copied; its wield
  // requirement is taken between 40 and 80.
  const Item w = interpolateWeapon(*t.item(rodLow), *t.item(rodHigh), 15);
  EXPECT_EQ(w.ID, rodHigh);
  EXPECT_EQ(w.Quality, 15u);
  EXPECT_EQ((*w.Sections[0].Actions)[0].Requirements[0].Value, 60);
  EXPECT_EQ(recordStat(&w, 286), 5);
  EXPECT_EQ(recordStat(&w, 285), 10);
  EXPECT_EQ((*t.item(rodHigh)->Sections[0].Actions)[0].Requirements[0].Value, 80);  // the input is unchanged
  EXPECT_EQ(interpolateWeapon(*t.item(rodLow), *t.item(rodHigh), 10).ID, rodLow);

  // Both pikes are the same weapon; only the one in slot 6 is wielded, so the first item alone, at
  // slot 70, gives no weapon.
  const std::vector<ownedItem> items{item(1, 51018, pikeLow, 100, 70), item(2, 51018, pikeLow, 100, 6)};
  const auto wielded = wieldedWeapon(t, items);
  ASSERT_TRUE(wielded);
  EXPECT_EQ(recordStat(&*wielded, 286), 5 + 57);  // 5 + trunc(0.5 + 115 × 99 / 199)
  EXPECT_FALSE(wieldedWeapon(t, std::span(items).first(1)));
}

// An inventory is valid when validate() returns an empty error. Fitting a slot is not enough: a
// deck slot must also be opened by the belt, and the slot needs a label. Each extra item takes the
// id 3, which is unused and below LastID, so the slot is the only thing a row can fail on.
TEST_F(itemRulesTest, InventoryRules) {
  playerInventory inv;
  inv.LastID = 20;
  inv.Items = {item(1, 51022, belt, 10, 7), item(2, 51022, deck, 10, 10)};
  EXPECT_FALSE(validate(t, inv));  // a belt of 2 opens slots 9 and 10

  struct row {
    std::string name;
    ownedItem extra;
    std::string want;
  };
  const std::vector<row> rows{
      {"deck slot 11 is closed", item(3, 51022, deck, 10, 11), "equipment in a disabled deck slot"},
      {"a slot the item does not fit", item(3, 51022, charm, 5, 19), "invalid inventory item identity or slot"},
      {"a fitting slot without a label", item(3, 51022, lowArmour, 10, 16), "invalid inventory item identity or slot"},
      {"the weapon hand", item(3, 51018, pikeLow, 50, 6), ""},
      {"a worn container", item(3, 51017, courierPack, 10, 19), ""},
  };
  for (const row& r : rows) {
    playerInventory with = inv;
    with.Items.push_back(r.extra);
    const error err = validate(t, with);
    EXPECT_EQ(err ? err.message() : std::string(), r.want) << r.name;
  }
  // The armour does fit slot 16, so its refusal above comes from the missing label and not from
  // the slot mask.
  EXPECT_TRUE(fitsEquipmentSlot(t, item(3, 51022, lowArmour, 10, 16), 16));

  // Without the belt the deck has no open slot.
  playerInventory noBelt = inv;
  // The belt is the first item; the deck in slot 10 stays behind.
  noBelt.Items.erase(noBelt.Items.begin());
  EXPECT_EQ(validate(t, noBelt).message(), "equipment in a disabled deck slot");
}

// Bit 0x8000000 of stat 0 marks the unique item. The search compares templates rather than item
// ids: the carried seal has id 2 or 3, while the one asked about has id 5.
TEST_F(itemRulesTest, UniqueItemTwice) {
  playerInventory inv;
  inv.LastID = 20;
  const ownedItem sealItem = item(5, 51005, seal, 1, 70);
  EXPECT_TRUE(isUniqueItem(t, sealItem));
  EXPECT_FALSE(carriesUnique(t, inv, sealItem));
  inv.Items = {item(1, 51017, satchel, 1, 64)};
  // The key is the id of the carried satchel, which links the contents to it.
  inv.Containers[1] = {item(2, 51005, seal, 1, 3)};
  EXPECT_TRUE(carriesUnique(t, inv, sealItem));  // inside a carried backpack
  inv.Containers.clear();
  inv.Bank = {item(2, 51005, seal, 1, 0)};
  EXPECT_FALSE(carriesUnique(t, inv, sealItem));  // the bank is not looked at
  inv.Items.push_back(item(3, 51005, seal, 1, 65));
  EXPECT_TRUE(carriesUnique(t, inv, sealItem));
}

}  // namespace
}  // namespace qv
