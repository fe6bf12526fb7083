/*
 * Pins the fixed tables of class names and equipment slot labels, whose numbers other item rules
 * use as keys.
 */
#include "items/item_tables.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(ItemTables, ClassNames) {
  const std::map<std::uint32_t, std::string> want{
      {0, "Miscellaneous"}, {1, "Weapon"}, {2, "Armor"},   {3, "Implant"},
      {4, "NPC"},           {5, "Spirit"}, {6, "Utility"}, {7, "Tower"},
  };
  // Comparing whole maps also catches an extra class.
  EXPECT_EQ(itemClassNames(), want);
}

TEST(ItemTables, EquipmentSlotLabels) {
  const auto& labels = equipmentSlotLabels();
  // Slots 1 to 45 without 16 and 32 make 43.
  EXPECT_EQ(labels.size(), 43u);
  std::set<std::string> distinct;
  for (const auto& [slot, label] : labels) {
    EXPECT_TRUE(slot >= 1 && slot <= 45 && slot != 16 && slot != 32) << slot;
    distinct.insert(label);
  }
  // A label used for two slots would shrink the set.
  EXPECT_EQ(distinct.size(), labels.size());
  // The group boundaries, where a shifted entry would show.
  const std::map<std::uint32_t, std::string> spots{
      {1, "weapons_hud_1"},        {2, "weapons_hud_3"},  {15, "weapons_hud_2"}, {17, "clothes_neck"},
      {31, "clothes_left_finger"}, {33, "implants_eyes"}, {45, "implants_feet"},
  };
  // at() throws for a slot that has no label, which fails the test.
  for (const auto& [slot, label] : spots) EXPECT_EQ(labels.at(slot), label) << slot;
}

}  // namespace
}  // namespace qv
