#pragma once
// Readable names for an item template's stats: the bit names of the flags
// (stat 0) and `can` (stat 30) words, the meaning shown beside a stat's value
// and the name of a stat's row. Every console page that lists an item's
// stats uses them, so the texts read the same everywhere.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct gameContent;
struct ownedItem;

// The 32 bit names of item stat 0 (flags), bit 0 first.
const std::array<std::string_view, 32>& itemFlagBitNames();
// The 32 bit names of item stat 30 (can), bit 0 first.
const std::array<std::string_view, 32>& itemCanBitNames();

// The names of the set bits of `value`, bit 0 first, joined with ", ";
// "None" when no bit is set. A bit without a name is "Unknown bit N".
std::string itemBitNames(std::uint32_t value, const std::array<std::string_view, 32>& names);

// The row name of a stat: "Base price (unmodified)" for the price (74), else
// the stat's name, else "Unknown attribute".
std::string itemCatalogFieldName(std::uint32_t stat);

// The meaning of one stat's value for an item of class `itemClass` (stat 76
// at the item's quality): bit names of flags, can and placement, the class
// name, the default slot's name, and fixed texts for level, price and the
// vendor modifiers; empty for every other stat.
std::string itemStatMeaning(std::uint32_t stat, std::int32_t value, std::int32_t itemClass);

// itemStatMeaning with the item's class taken at its quality.
std::string itemCatalogStatMeaning(const gameContent& content, const ownedItem& item, std::uint32_t stat,
                                   std::int32_t value);

}  // namespace qv
