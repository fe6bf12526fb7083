// The gear of the shipped content is what the item rules take it for: each
// kind of gear fits its slot at the qualities its family covers.
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qv {
namespace {

// Runs the slot and bonus rules on the embedded content, so a change to the data that breaks a
// rule shows up here even though the hand-built records still pass.
TEST(ShippedGear, KindsAndSlots) {
  auto c = std::make_unique<gameContent>();
  // Comparing the message with an empty string prints the loader's reason on failure, and the
  // assertion stops the test before the tables are used.
  ASSERT_EQ(loadGameContent(embeddedFiles().sub("gamedata"), *c).message(), "");
  const gameContent& t = *c;
  // The item id does not matter here, so one fixed id serves all rows.
  const auto at = [](std::uint32_t type, std::uint32_t templateID, std::uint32_t quality, std::uint32_t slot) {
    return ownedItem{
        .ID = 1, .Type = type, .Template = templateID, .Quality = quality, .Slot = slot, .Count = 1, .Ammo = 0};
  };
  struct row {
    const char* name;
    ownedItem item;
    bool fits;
  };
  const std::vector<row> rows{
      {"armour family, chest", at(51022, 300003, 120, 21), true},
      {"armour over its range", at(51022, 300003, 201, 21), false},
      {"armour with a strength requirement, legs", at(51022, 300060, 30, 27), true},
      {"melee weapon family", at(51018, 300001, 100, 6), true},
      {"ranged weapon family", at(51018, 300005, 50, 6), true},
      {"ammunition weapon", at(51018, 300010, 20, 6), true},
      {"starting weapon", at(51018, 121564, 1, 6), true},
      {"belt", at(51022, 300040, 10, 7), true},
      {"deck", at(51022, 300041, 10, 12), true},
      {"implant, eyes", at(51022, 300050, 10, 33), true},
      {"implant, chest", at(51022, 300051, 10, 37), true},
      {"wearable container, back", at(51017, 300031, 10, 19), true},
      {"plain backpack", at(51017, 300030, 1, 19), false},
      {"ground vehicle", at(51022, 117294, 15, 1), true},
      {"outfit clothing", at(51022, 22068, 20, 21), true},
  };
  // The slot under test is the one the item already carries, so a row needs no separate slot.
  for (const row& r : rows) EXPECT_EQ(fitsEquipmentSlot(t, r.item, r.item.Slot), r.fits) << r.name;

  EXPECT_TRUE(isImplant(t, at(51022, 300050, 10, 33)));
  EXPECT_TRUE(isStatEquipment(t, at(51022, 300003, 120, 21)));
  // Both are weapons of the same type, so the answer has to come from the record.
  EXPECT_TRUE(usesAmmo(t, at(51018, 300010, 20, 6)));
  EXPECT_FALSE(usesAmmo(t, at(51018, 300001, 20, 6)));
  // The chest armour's health bonus follows its quality: 10 at 1, 200 at 200.
  EXPECT_EQ(equipmentBonus(t, at(51022, 300003, 1, 21), 1), 10);
  // 10 + 190 × 99 / 199 = 104.52, which rounds to 105. The next line starts from the high record
  // instead, so both ends of the family are covered.
  EXPECT_EQ(equipmentBonus(t, at(51022, 300003, 100, 21), 1), 105);
  EXPECT_EQ(equipmentBonus(t, at(51022, 300004, 200, 21), 1), 200);
  EXPECT_EQ(deckCapacity(t, std::vector<ownedItem>{at(51022, 300040, 10, 7)}), 2);
}

}  // namespace
}  // namespace qv
