/*
 * Pins the readable meaning of item stat values and the names of the stats themselves. A table of
 * cases runs through itemStatMeaning, whose answer depends on the stat, its value and, for
 * placement and default slot, the class of the item. The remaining tests check row names and that
 * no flag or can bit lacks a name.
 */
#include "item_catalog/item_properties.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv {
namespace {

constexpr std::uint32_t flagsStat = 0, canStat = 30, classStat = 76, defaultSlotStat = 88, placementStat = 298;

TEST(ItemStatMeaning, NamesBitsSlotsAndFixedTexts) {
  struct meaningCase {
    const char* what;
    std::uint32_t stat;
    std::int32_t value;
    std::int32_t itemClass;
    std::string meaning;
  };
  // Bit masks are named from the lowest bit up: 0x209 has bits 0, 3 and 9 set and gives "Carry,
  // Use, Stackable". Placement is such a mask too, read against the slot names of the item class,
  // so 0x41 on a weapon is bits 0 and 6. The default slot is a plain slot number instead: 7 means
  // weapons_belt. On an item that is no gear, zero reads "None" and any other value tried gives an
  // empty text.
  const meaningCase cases[] = {
      {"no flags", flagsStat, 0, 0, "None"},
      {"flags, lowest and NoDrop", flagsStat, 0x4000001, 0, "Visible, NoDrop"},
      {"the top flag bit", flagsStat, static_cast<std::int32_t>(0x80000000u), 0, "DisableStatelCollision"},
      {"can bits", canStat, 0x209, 0, "Carry, Use, Stackable"},
      {"the top can bit", canStat, static_cast<std::int32_t>(0x80000000u), 0, "ApplyOnFightingTarget"},
      {"weapon placement with a bit that names no slot", placementStat, 0x41, 1, "Unknown bit 0, weapons_right_hand"},
      {"armour placement beyond the page", placementStat, 1 << 20, 2, "Unknown bit 20"},
      {"armour placement", placementStat, 0x6, 2, "clothes_neck, clothes_head"},
      {"implant placement", placementStat, 0x2, 3, "implants_eyes"},
      {"no placement on gear", placementStat, 0, 1, "None"},
      {"placement of an item that is no gear", placementStat, 0, 0, "None"},
      {"placement bits of an item that is no gear", placementStat, 4, 6, ""},
      {"default slot of a weapon", defaultSlotStat, 7, 1, "weapons_belt"},
      {"default slot without a name", defaultSlotStat, 0, 1, ""},
      {"default slot beyond the page", defaultSlotStat, 16, 2, ""},
      {"no default slot on an item that is no gear", defaultSlotStat, 0, 0, "None"},
      {"a default slot on an item that is no gear", defaultSlotStat, 3, 0, ""},
      {"class", classStat, 2, 2, "Armor"},
      {"class without a name", classStat, 8, 0, ""},
      {"quality level", 54, 120, 0, "Quality level"},
      {"price", 74, 999, 0, "Base price"},
      {"vendor buys", 426, 50, 0, "Vendor buys from player (%)"},
      {"vendor sells", 427, 150, 0, "Vendor sells to player (%)"},
      {"any other stat", 79, 9001, 0, ""},
  };
  for (const meaningCase& c : cases) {
    EXPECT_EQ(itemStatMeaning(c.stat, c.value, c.itemClass), c.meaning) << c.what;
  }
}

TEST(ItemStatMeaning, RowNamesOfStats) {
  EXPECT_EQ(itemCatalogFieldName(74), "Base price (unmodified)");
  EXPECT_EQ(itemCatalogFieldName(79), "icon");
  EXPECT_EQ(itemCatalogFieldName(0), "flags");
  // An unknown stat gets a fixed name, not an empty one.
  EXPECT_EQ(itemCatalogFieldName(999999), "Unknown attribute");
}

TEST(ItemStatMeaning, EveryFlagAndCanBitHasAName) {
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    EXPECT_FALSE(itemFlagBitNames()[bit].empty()) << bit;
    EXPECT_FALSE(itemCanBitNames()[bit].empty()) << bit;
  }
  // With all 32 bits set, a single unnamed bit would bring "Unknown bit" into the text.
  EXPECT_EQ(itemBitNames(0xFFFFFFFFu, itemCanBitNames()).find("Unknown"), std::string::npos);
}

}  // namespace
}  // namespace qv
