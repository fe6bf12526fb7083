// The stat queries on a live character with real bonus sources: worn items
// with armour over-equipping, running nanos, the effective stats and the
// attack rating.
#include "combat/damage.hpp"
#include "combat/fights.hpp"
#include "items/gear_content.hpp"
#include "world/character_stats.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

activeNano running(std::uint32_t program) {
  activeNano n;
  n.program = program;
  return n;
}

using gear::item;

constexpr std::uint32_t vest = 80, visor = 81, pike = 82, buffProgram = 700;

struct statQueriesTest : ::testing::Test {
  gear::content g;
  statContent t;
  character c;

  statQueriesTest() {
    using gear::actionSection, gear::req, gear::wear, gear::wearSection;
    // Armour: +10 health and 4 deck slots, worn from 200 Strength.
    g.add(vest, 51022, 10, {{30, 5}, {76, 2}, {298, 32}},
          {wearSection({wear(1, 10), wear(45, 4), wear(276, 5)}), actionSection({{6, {req(16, 200, 2)}}})});
    // Armour whose wear requirement is on the stat it raises.
    g.add(visor, 51022, 10, {{30, 5}, {76, 2}, {298, 4}},
          {wearSection({wear(118, 50)}), actionSection({{6, {req(118, 100, 2)}}})});
    g.add(pike, 51018, 10, {{298, 64}, {286, 5}, {285, 12}}, {gear::skillMix(102, 100)});
    Item& buff = g.tables.ItemRecords.emplace_back();
    buff.ID = buffProgram;
    ItemSection s;
    s.Type = 2;
    s.Subtype = 0;
    s.Functions = std::vector<ItemFunction>{wear(17, 10), wear(17, 5, 53012), wear(1, 50)};
    buff.Sections.push_back(s);
    g.tables.NanosByID[buffProgram] = &buff;

    t.breedBase[1] = {6, 6, 6, 6, 6, 6};
    t.records = &g.tables;
    c.id = 7;
    c.appearance = 1 << 4;
    c.level = 15;
    c.profession = 1;
    c.stats.ImprovementPoints = 1;  // set: no breed defaults
    c.inventory = box<playerInventory>::of();
  }
};

TEST_F(statQueriesTest, ArmourOverequippingTiers) {
  struct row {
    std::uint16_t strength;
    std::int32_t tier, health;
  };
  // Each full fifth of the 200 Strength lacking is a tier; a tier takes a
  // quarter of the armour's health bonus.
  const std::vector<row> rows{{250, 0, 10}, {200, 0, 10}, {161, 0, 10}, {160, 1, 8}, {60, 3, 3}, {40, 4, 0}, {0, 4, 0}};
  c.inventory->Items = {item(1, 51022, vest, 10, 21)};
  for (const row& r : rows) {
    c.stats.Abilities.Strength = r.strength;
    EXPECT_EQ(armorOverequippingTier(t, c, c.inventory->Items[0]), r.tier) << r.strength;
    EXPECT_EQ(equipmentBonus(t, c, 1), r.health) << r.strength;
    EXPECT_EQ(equipmentBonus(t, c, 45), 4) << r.strength;  // not an armour stat
    EXPECT_EQ(directHealthBonus(t, c), 10) << r.strength;  // items without reduction
  }
  c.npc = true;  // an NPC's armour is never reduced
  EXPECT_EQ(equipmentBonus(t, c, 1), 10);
  c.npc = false;
  c.inventory->Items[0].Slot = 22;  // a slot it does not fit
  EXPECT_EQ(equipmentBonus(t, c, 1), 0);
  EXPECT_EQ(equipmentBonus(t, c, 45), 0);
}

TEST_F(statQueriesTest, MaximumHealthCountsArmourAndNanos) {
  c.stats.Abilities.Strength = 200;
  const std::uint32_t bare = maximumHealth(t, c);
  c.inventory->Items = {item(1, 51022, vest, 10, 21)};
  EXPECT_EQ(maximumHealth(t, c), bare + 10);
  c.activeNanos.push_back(running(buffProgram));
  c.activeNanos.push_back(running(999));  // no record: adds nothing
  EXPECT_EQ(nanoBonus(t, c, 1), 50);
  EXPECT_EQ(maximumHealth(t, c), bare + 60);
  EXPECT_EQ(directHealthBonus(t, c), 60);
  EXPECT_EQ(nanoBonus(t, c, 17), 15);
  c.stats.Abilities.Agility = 20;
  EXPECT_EQ(effectiveAbility(t, c, 17), 35);
}

TEST_F(statQueriesTest, ArmourDoesNotHelpItsOwnRequirement) {
  // 60 trained against 100 required: the visor's own +50 does not count
  // towards it, so the tier is 2 and the visor gives 50 - 25.
  c.stats.Speed.MeleeInitiative = 60;
  c.inventory->Items = {item(1, 51022, visor, 10, 18)};
  EXPECT_EQ(armorOverequippingTier(t, c, c.inventory->Items[0]), 2);
  EXPECT_EQ(effectiveStat(t, c, 118), (statValue{85, true}));
}

TEST_F(statQueriesTest, EffectiveStats) {
  c.appearance = static_cast<std::uint16_t>(2 | 1 << 4 | 2 << 7 | 1 << 9);
  c.level = 100;
  c.profession = 6;
  c.inventory->Credits = 123;
  c.inventory->ClanTokens = 4;
  c.inventory->SyndicateTokens = 5;
  c.inventory->MapFlags = {7, 8, 9};
  c.stats.Melee.OneHandBlunt = 42;
  const std::vector<std::pair<std::uint32_t, statValue>> rows{
      {4, {1, true}},   {33, {1, true}},   {37, {4, true}},  {54, {100, true}}, {59, {2, true}}, {60, {6, true}},
      {368, {6, true}}, {61, {123, true}}, {62, {4, true}},  {75, {5, true}},   {89, {2, true}}, {470, {7, true}},
      {472, {9, true}}, {102, {42, true}}, {53, {0, false}}, {1, {0, false}},
  };
  for (const auto& [stat, want] : rows) EXPECT_EQ(effectiveStat(t, c, stat), want) << stat;
}

TEST_F(statQueriesTest, WeaponRatings) {
  server zone;
  zone.statTables = std::shared_ptr<const statContent>(&t, [](const statContent*) {});
  zone.content = &g.tables;
  c.stats.Body.MartialArts = 20;
  c.stats.Speed.EvadeClose = 30;
  c.stats.Melee.OneHandBlunt = 50;
  EXPECT_EQ(attackRating(zone, c), 20);  // unarmed: Martial Arts
  EXPECT_EQ(weaponRating(zone, c, nullptr, 13), 30);
  c.inventory->Items = {item(1, 51018, pike, 10, 6)};
  EXPECT_EQ(attackRating(zone, c), 50);
  c.stats.Abilities.Strength = 200;
  c.inventory->Items.push_back(item(2, 51022, vest, 10, 21));
  EXPECT_EQ(attackRating(zone, c), 55);  // the vest's +5 to stat 276
  c.stats.Melee.OneHandBlunt = 0;
  EXPECT_EQ(attackRating(zone, c), 0);  // no bonus on a rating below 1
}

}  // namespace
}  // namespace qv
