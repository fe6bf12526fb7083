/*
 * Holds two constant lookup maps, one from item class value to display name and one from equipment
 * slot number to label. Each is a function-local static, initialised once on the first call even
 * when threads race, and handed out by reference so that callers share one copy.
 */
#include "items/item_tables.hpp"

namespace qv {

const std::map<std::uint32_t, std::string>& itemClassNames() {
  static const std::map<std::uint32_t, std::string> names{
      {0, "Miscellaneous"}, {1, "Weapon"}, {2, "Armor"},   {3, "Implant"},
      {4, "NPC"},           {5, "Spirit"}, {6, "Utility"}, {7, "Tower"},
  };
  return names;
}

// A missing key carries meaning: inventory validation refuses a worn item whose slot has no entry
// here. Slot numbers do not follow the numbers inside the labels: slot 2 is weapons_hud_3 and slot
// 15 is weapons_hud_2.
const std::map<std::uint32_t, std::string>& equipmentSlotLabels() {
  static const std::map<std::uint32_t, std::string> labels{
      {1, "weapons_hud_1"},
      {2, "weapons_hud_3"},
      {3, "weapons_util_1"},
      {4, "weapons_util_2"},
      {5, "weapons_util_3"},
      {6, "weapons_right_hand"},
      {7, "weapons_belt"},
      {8, "weapons_left_hand"},
      {9, "weapons_deck_1"},
      {10, "weapons_deck_2"},
      {11, "weapons_deck_3"},
      {12, "weapons_deck_4"},
      {13, "weapons_deck_5"},
      {14, "weapons_deck_6"},
      {15, "weapons_hud_2"},
      {17, "clothes_neck"},
      {18, "clothes_head"},
      {19, "clothes_back"},
      {20, "clothes_right_shoulder"},
      {21, "clothes_chest"},
      {22, "clothes_left_shoulder"},
      {23, "clothes_right_arm"},
      {24, "clothes_hands"},
      {25, "clothes_left_arm"},
      {26, "clothes_right_wrist"},
      {27, "clothes_legs"},
      {28, "clothes_left_wrist"},
      {29, "clothes_right_finger"},
      {30, "clothes_feet"},
      {31, "clothes_left_finger"},
      {33, "implants_eyes"},
      {34, "implants_head"},
      {35, "implants_ears"},
      {36, "implants_right_arm"},
      {37, "implants_chest"},
      {38, "implants_left_arm"},
      {39, "implants_right_wrist"},
      {40, "implants_waist"},
      {41, "implants_left_wrist"},
      {42, "implants_right_hand"},
      {43, "implants_legs"},
      {44, "implants_left_hand"},
      {45, "implants_feet"},
  };
  return labels;
}

}  // namespace qv
