/*
 * Translates raw item stat numbers into text for display. itemStatMeaning chooses by stat how a
 * value is read: as a bit mask, a slot number, a class id, or not at all, when a fixed label is
 * returned instead. Slot and placement values depend on the item's class, so
 * itemCatalogStatMeaning first fetches that class for an owned item and then hands over. An empty
 * result means there is nothing to say about the value.
 */
#include "item_catalog/item_properties.hpp"

#include "gamedata/item_stats.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "items/item_tables.hpp"
#include "items/item_templates.hpp"
#include "stats/stat_ids.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

// The equipment pages: weapons (1), armour (2) and implants (3) each span 16
// slot numbers.
bool gearClass(std::int32_t itemClass) { return itemClass >= 1 && itemClass <= 3; }

// The name of slot `index` of a gear class's page; empty when it has none.
std::string_view gearSlotName(std::int32_t itemClass, std::uint32_t index) {
  // Labels are keyed by one running number over the three pages: slot 3 of class 2 is (2 - 1) * 16
  // + 3 = 19. Callers must have checked gearClass first, as class 0 would make the subtraction
  // negative.
  const auto& labels = equipmentSlotLabels();
  const auto it = labels.find(static_cast<std::uint32_t>(itemClass - 1) * 16 + index);
  return it == labels.end() ? std::string_view() : std::string_view(it->second);
}

std::string placementNames(std::uint32_t value, std::int32_t itemClass) {
  if (value == 0) return "None";
  std::string out;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if ((value & (std::uint32_t{1} << bit)) == 0) continue;
    if (!out.empty()) out += ", ";
    // A page has 16 slots, so higher bits are not looked up; bit 16 of class 1 would otherwise
    // take the label of slot 0 of class 2.
    const std::string_view name = bit < 16 ? gearSlotName(itemClass, bit) : std::string_view();
    if (name.empty()) {
      out += fmt::format("Unknown bit {}", bit);
    } else {
      out += name;
    }
  }
  return out;
}

}  // namespace

// The position in the array is the bit number, so entries may not be reordered or removed:
// "NoDrop" at index 26 names the bit 0x4000000.
const std::array<std::string_view, 32>& itemFlagBitNames() {
  static constexpr std::array<std::string_view, 32> names{
      "Visible",
      "ModifiedDescription",
      "ModifiedName",
      "CanBeTemplateItem",
      "TurnOnUse",
      "HasMultiplecount",
      "Locked",
      "Open",
      "ItemSocialArmour",
      "TellCollision",
      "NoSelectionIndicator",
      "UseEmptyDestruct",
      "Stationary",
      "Repulsive",
      "DefaultTarget",
      "ItemTextureOverride",
      "Null",
      "HasAnimation",
      "HasRotation",
      "WantCollision",
      "WantSignals",
      "HasSentFirstIir",
      "HasEnergy",
      "MirrorInLeftHand",
      "IllegalClan",
      "IllegalSyndicate",
      "NoDrop",
      "Unique",
      "CanBeAttacked",
      "DisableFalling",
      "HasDamage",
      "DisableStatelCollision",
  };
  return names;
}

// Indexed by bit number like the flag names; "Use" at index 3 must stay in step with catalogUseBit
// in the catalog index.
const std::array<std::string_view, 32>& itemCanBitNames() {
  static constexpr std::array<std::string_view, 32> names{
      "Carry",
      "Sit",
      "Wear",
      "Use",
      "ConfirmUse",
      "Consume",
      "TutorChip",
      "TutorDevice",
      "BreakAndEnter",
      "Stackable",
      "NoAmmo",
      "Burst",
      "FlingShot",
      "FullAuto",
      "AimedShot",
      "Bow",
      "ThrowAttack",
      "SneakAttack",
      "FastAttack",
      "DisarmTraps",
      "AutoSelect",
      "ApplyOnFriendly",
      "ApplyOnHostile",
      "ApplyOnSelf",
      "CantSplit",
      "Brawl",
      "Dimach",
      "EnableHandAttractors",
      "CanBeWornWithSocialArmor",
      "CanParryRiposte",
      "CanBeParriedRiposted",
      "ApplyOnFightingTarget",
  };
  return names;
}

// Lists the set bits from lowest to highest. With the can names, 9 is bits 0 and 3 and gives
// "Carry, Use"; a bit whose name is empty is shown by its number.
std::string itemBitNames(std::uint32_t value, const std::array<std::string_view, 32>& names) {
  if (value == 0) return "None";
  std::string out;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if ((value & (std::uint32_t{1} << bit)) == 0) continue;
    if (!out.empty()) out += ", ";
    if (names[bit].empty()) {
      out += fmt::format("Unknown bit {}", bit);
    } else {
      out += names[bit];
    }
  }
  return out;
}

std::string itemCatalogFieldName(std::uint32_t stat) {
  // Tested before the name table, so this label wins over any name the table has for the price.
  if (stat == priceStat) return "Base price (unmodified)";
  const auto& names = ItemStatNames();
  if (const auto it = names.find(stat); it != names.end()) return it->second;
  return "Unknown attribute";
}

std::string itemStatMeaning(std::uint32_t stat, std::int32_t value, std::int32_t itemClass) {
  // The same 32 bits read as unsigned, so a negative value with its top bit set still shows bit 31
  // in the masks.
  const auto bits = static_cast<std::uint32_t>(value);
  switch (stat) {
    case flagsStat:
      return itemBitNames(bits, itemFlagBitNames());
    case canStat:
      return itemBitNames(bits, itemCanBitNames());
    case levelStat:
      return "Quality level";
    case priceStat:
      return "Base price";
    case itemClassStat: {
      const auto& names = itemClassNames();
      const auto it = names.find(bits);
      return it == names.end() ? std::string() : it->second;
    }
    case defaultSlotStat:
      // Here the value is one slot number, not a mask as in placementStat. The bound keeps 16 and
      // above from reaching the next class's page.
      if (gearClass(itemClass)) return bits < 16 ? std::string(gearSlotName(itemClass, bits)) : std::string();
      return value == 0 ? "None" : "";
    case placementStat:
      if (gearClass(itemClass)) return placementNames(bits, itemClass);
      // Without a gear class there are no slot names, so just the zero value gets a text.
      return value == 0 ? "None" : "";
    case buyModifierStat:
      return "Vendor buys from player (%)";
    case sellModifierStat:
      return "Vendor sells to player (%)";
    default:
      return "";
  }
}

std::string itemCatalogStatMeaning(const gameContent& content, const ownedItem& item, std::uint32_t stat,
                                   std::int32_t value) {
  return itemStatMeaning(stat, value, templateStat(content, item, itemClassStat));
}

}  // namespace qv
