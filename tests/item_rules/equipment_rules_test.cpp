// Whether a character may wear an item and move it now: the standard stat
// test, vehicles, wearable containers, belt and decks, the implant window
// and the combat lock; and the message that adds an item to the inventory.
#include "item_rules/description_packets.hpp"
#include "item_rules/equipment_rules.hpp"
#include "items/gear_content.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Makes a running nano with nothing set but its program, which is enough for the rule that looks
// for a certain program.
activeNano running(std::uint32_t program) {
  activeNano n;
  n.program = program;
  return n;
}

using gear::item;

constexpr std::uint32_t outdoors = 1, indoors = 2;
// Template ids under which the constructor enters the test items in the content tables.
constexpr std::uint32_t belt = 30, deck = 31, implant = 40, pack = 50, sealedPack = 51, strictPack = 52, cudgel = 60,
                        vestLow = 70, vestHigh = 71;

// The constructor fills the content tables and points both the zone and the stat tables at them,
// then places one level 10 character outdoors. Each test changes that character's stats or items
// and asks the rule again, so most checks come in pairs just below and just above a limit.
struct equipmentRulesTest : ::testing::Test {
  // Declared before zone, which keeps a pointer into these tables, so that the tables are
  // destroyed after it.
  gear::content g;
  std::shared_ptr<statContent> t = std::make_shared<statContent>();
  server zone;
  std::shared_ptr<character> c = std::make_shared<character>();
  // A fixed time passed to the rules, which keeps the timed checks independent of the clock.
  const wallTime now = wallTime(std::chrono::seconds(1'800'000'000));

  equipmentRulesTest() {
    using gear::actionSection, gear::req, gear::wear, gear::wearSection;
    // The 298 values match the slots used below bit by bit: 128 is bit 7 for the belt in slot 7,
    // and the deck's 32256 sets bits 9 to 14.
    g.add(belt, 51022, 10, {{30, 5}, {76, 1}, {298, 128}}, {wearSection({wear(45, 2)})});
    g.add(deck, 51022, 10, {{30, 5}, {76, 1}, {298, 32256}}, {wearSection({wear(181, 2)})});
    // Action 6 holds the requirement for wearing and is empty here, while action 7 demands a level
    // above 5 for taking the implant out.
    g.add(implant, 51022, 10, {{30, 5}, {76, 3}, {298, 2}},
          {wearSection({wear(17, 5)}), actionSection({{6, {}}, {7, {req(54, 5, 2)}}})});
    // The second wear action could not be met, so the pack is wearable only if the rule stops at
    // the first.
    g.add(pack, 51017, 10, {{30, 13}, {298, 8}}, {actionSection({{6, {req(54, 0, 2)}}, {6, {req(16, 1, 2)}}})});
    g.add(sealedPack, 51017, 10, {{30, 13}, {298, 8}}, {actionSection({{6, {req(16, 0, 2)}}})});
    g.add(strictPack, 51017, 10, {{30, 13}, {298, 8}},
          {actionSection({{8, {req(54, 50, 2), req(0, 0, 4), req(60, 0, 9)}}})});
    g.add(cudgel, 51018, 1, {{298, 64}, {286, 3}, {285, 8}}, {gear::actionSection({{8, {req(102, 10, 2)}}})});
    g.add(vestLow, 51022, 1, {{30, 5}, {76, 2}, {298, 32}}, {actionSection({{6, {req(54, 0, 2)}}})});
    g.add(vestHigh, 51022, 200, {{30, 5}, {76, 2}, {298, 32}}, {actionSection({{6, {req(54, 150, 2)}}})});
    // Joins the two vests into one family whose requirement is worked out between quality 1 and
    // quality 200.
    g.family(vestLow, vestHigh);
    g.add(117294, 51022, 15, {{30, 5}, {298, 2}});
    g.add(117322, 51022, 30, {{30, 5}, {298, 2}});
    g.tables.Playfields[outdoors].Outdoor = true;
    g.tables.Playfields[indoors].Outdoor = false;
    t->breedBase[1] = {6, 6, 6, 6, 6, 6};
    t->records = &g.tables;
    zone.statTables = t;
    zone.content = &g.tables;
    c->id = 7;
    c->appearance = 1 << 4;
    c->level = 10;
    c->profession = 1;
    c->playfield = outdoors;
    c->stats.ImprovementPoints = 1;
    c->inventory = box<playerInventory>::of();
    c->inventory->LastID = 100;
    zone.characters[c->id] = c;
  }
};

TEST_F(equipmentRulesTest, StandardStatTest) {
  // Stat 471 reads the second value, 4, and operator 22 tests its bits: 4 is set, 8 is not, and
  // stat 470 sees the 0 before it.
  c->inventory->MapFlags = {0, 4, 0};
  // A result of false can mean a failed test or one that cannot be judged, and known tells the two
  // apart.
  struct row {
    std::int32_t stat, value, op;
    statTestResult want;
  };
  // At level 10 operator 2 asks for more than the value, 1 for less and 0 for the same, so 9
  // passes operator 2 and 10 does not.
  const std::vector<row> rows{
      {54, 9, 2, {true, true}},     {54, 10, 2, {false, true}},  {54, 11, 1, {true, true}},
      {54, 10, 0, {true, true}},    {54, 9, 24, {true, true}},   {16, 9, 24, {false, false}},  // 24 only on 7 stats
      {471, 4, 22, {true, true}},   {471, 8, 22, {false, true}}, {470, 4, 22, {false, true}},
      {16, 4, 22, {false, false}},  {251, 1, 66, {true, true}},  {250, 1, 66, {false, false}},
      {251, 2, 66, {false, false}}, {54, 1, 18, {false, false}}, {9999, 1, 0, {false, false}},
  };
  for (const row& r : rows) {
    const statTestResult got = meetsStatRequirement(*t, *c, r.stat, r.value, r.op);
    EXPECT_EQ(got.result, r.want.result) << r.stat << " op " << r.op;
    EXPECT_EQ(got.known, r.want.known) << r.stat << " op " << r.op;
  }
  // Stat 251 with operator 66 passed above while the character had no pet, and one pet is enough
  // to turn it.
  c->pets.insert(1'000'001);
  EXPECT_FALSE(meetsStatRequirement(*t, *c, 251, 1, 66).result);
}

TEST_F(equipmentRulesTest, WearAndWieldRequirements) {
  // The cudgel asks for more than 10 in stat 102, so 11 passes and exactly 10 fails.
  c->stats.Melee.OneHandBlunt = 11;
  EXPECT_TRUE(canEquip(zone, *c, item(1, 51018, cudgel, 1, 6)));
  c->stats.Melee.OneHandBlunt = 10;
  EXPECT_FALSE(canEquip(zone, *c, item(1, 51018, cudgel, 1, 6)));
  // The family's wear requirement at quality 100 is level above 75.
  c->level = 75;
  // Quality 100 lies 99/199 of the way from level 0 to level 150, about 74.6, which becomes 75.
  // The test is strict, so 75 itself is refused.
  EXPECT_FALSE(canEquip(zone, *c, item(1, 51022, vestLow, 100, 21)));
  c->level = 76;
  EXPECT_TRUE(canEquip(zone, *c, item(1, 51022, vestLow, 100, 21)));
  // Template 9999 is not in the content tables, and an unknown item cannot be worn.
  EXPECT_FALSE(canEquip(zone, *c, item(1, 51005, 9999, 1, 64)));
}

TEST_F(equipmentRulesTest, Vehicles) {
  const ownedItem skiff = item(1, 51022, 117294, 15, 64);
  c->stats.Navigation.VehicleGround = 80;
  EXPECT_FALSE(canEquip(zone, *c, skiff));  // exactly 80 is not enough
  c->stats.Navigation.VehicleGround = 81;
  EXPECT_TRUE(canEquip(zone, *c, skiff));
  EXPECT_FALSE(canEquip(zone, *c, item(1, 51022, 117322, 30, 64)));  // the flying one needs 139
  c->playfield = indoors;
  EXPECT_FALSE(canEquip(zone, *c, skiff));
  c->playfield = outdoors;
  c->inventory->Items = {item(2, 51022, 117322, 30, 1)};
  EXPECT_FALSE(canEquip(zone, *c, skiff));                           // a vehicle already sits in slot 1
  EXPECT_FALSE(canEquip(zone, *c, item(1, 51022, 117294, 16, 64)));  // not a vehicle at quality 16
}

TEST_F(equipmentRulesTest, WearableContainers) {
  EXPECT_TRUE(canWearContainer(*t, *c, item(1, 51017, pack, 10, 64)));         // only the first wear action counts
  EXPECT_FALSE(canWearContainer(*t, *c, item(1, 51017, sealedPack, 10, 64)));  // stat 16 cannot be worn for
  c->level = 50;
  EXPECT_FALSE(canWearContainer(*t, *c, item(1, 51017, strictPack, 10, 64)));  // 50 is not above 50
  c->level = 51;
  EXPECT_TRUE(canWearContainer(*t, *c, item(1, 51017, strictPack, 10, 64)));  // AND skipped, operator 9 passes
  EXPECT_TRUE(canEquip(zone, *c, item(1, 51017, strictPack, 10, 64)));
}

TEST_F(equipmentRulesTest, BeltDecksAndImplants) {
  // A reference into the inventory, so changing a slot below changes what the rules see.
  auto& items = c->inventory->Items;
  items = {item(1, 51022, belt, 10, 7), item(2, 51022, deck, 10, 64)};
  EXPECT_TRUE(canMoveEquipment(zone, *c, items[1], 10, now));
  // The deck's own mask includes slot 11, so the refusal comes from the belt, which does not offer
  // that many places.
  EXPECT_FALSE(canMoveEquipment(zone, *c, items[1], 11, now));
  EXPECT_FALSE(canMoveEquipment(zone, *c, items[1], 6, now));  // does not fit
  EXPECT_TRUE(canMoveEquipment(zone, *c, items[0], 70, now));
  items[1].Slot = 9;
  EXPECT_FALSE(canMoveEquipment(zone, *c, items[0], 70, now));  // the belt stays while a deck is worn
  EXPECT_EQ(maximumNCU(*t, *c), 10u);

  const ownedItem worn = item(3, 51022, implant, 10, 33);
  EXPECT_FALSE(canMoveEquipment(zone, *c, worn, 70, now));  // the window is closed
  // The implant window is open as long as this time lies ahead of now.
  c->implantChangesUntil = now + std::chrono::seconds(30);
  EXPECT_TRUE(canMoveEquipment(zone, *c, worn, 70, now));
  c->level = 5;
  EXPECT_FALSE(canMoveEquipment(zone, *c, worn, 70, now));  // the removal requirement
  c->level = 10;
  c->implantChangesUntil = {};
  // The timer is cleared, so this running program alone opens the window.
  c->activeNanos.push_back(running(157490));
  EXPECT_TRUE(canMoveEquipment(zone, *c, worn, 70, now));
}

TEST_F(equipmentRulesTest, CombatLocksEquipment) {
  auto foe = std::make_shared<character>();
  foe->id = 1'000'000;
  const ownedItem weapon = item(1, 51018, cudgel, 1, 6), armour = item(2, 51022, vestLow, 1, 21);
  // Shows that nothing is locked at rest, so the later refusals come from the recharge or the
  // fight.
  EXPECT_FALSE(equipmentBlocked(zone, *c, armour, now));
  c->rechargeUntil = now + std::chrono::seconds(1);
  EXPECT_TRUE(equipmentBlocked(zone, *c, weapon, now));
  c->rechargeUntil = {};
  foe->fighting = c->id;  // attacked: only weapons may change
  // The zone's fighting table is keyed by the attacker. An entry for the foe means being attacked,
  // and one for the character itself means attacking.
  zone.fighting[foe->id] = foe;
  EXPECT_FALSE(equipmentBlocked(zone, *c, weapon, now));
  EXPECT_TRUE(equipmentBlocked(zone, *c, armour, now));
  zone.fighting[c->id] = c;  // attacking: nothing may change
  EXPECT_TRUE(equipmentBlocked(zone, *c, weapon, now));
}

TEST_F(equipmentRulesTest, InventoryAddition) {
  const auto plain = inventoryAdditionPacket(zone, *c, item(5, 51022, vestLow, 100, 70));
  ASSERT_EQ(plain.size(), 36u + 16u);
  // Reads a big-endian word at a byte offset; the item's part begins at byte 36, after the header.
  const auto word = [&](std::size_t at) {
    return std::uint32_t{plain[at]} << 24 | std::uint32_t{plain[at + 1]} << 16 | std::uint32_t{plain[at + 2]} << 8 |
           plain[at + 3];
  };
  EXPECT_EQ(word(20), 0x052E2F0Cu);
  EXPECT_EQ(word(28), 7u);
  // A family item sends its low and high templates, then the quality, 100, that lies between them.
  EXPECT_EQ(word(36), vestLow);
  EXPECT_EQ(word(40), vestHigh);
  EXPECT_EQ(word(44), 100u);
  EXPECT_EQ(word(48), 1u);
  const auto weapon = inventoryAdditionPacket(zone, *c, item(6, 51018, cudgel, 1, 70));
  // Page and slot are single bytes here. The item's own slot 70 is not sent; 111 leaves the place
  // open.
  EXPECT_EQ(weapon[36 + 24], 104);  // page
  EXPECT_EQ(weapon[36 + 25], 111);  // slot
  const auto bag = inventoryAdditionPacket(zone, *c, item(7, 51017, pack, 10, 70));
  // A container's entry is 84 bytes long, against 16 for a plain item.
  EXPECT_EQ(bag.size(), 36u + 84u);
}

}  // namespace
}  // namespace qv
