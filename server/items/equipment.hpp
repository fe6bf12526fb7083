#pragma once
// What one item gives while worn, and whether it can be wielded.
#include "items/inventory.hpp"

#include <cstdint>

namespace qv {

struct gameContent;

// The bonus an item gives to a stat while equipped, reduced by the
// over-equipping tier (0 to 4). Items give no bonuses until the equipment
// rules are in place: 0.
std::int32_t equipmentBonus(const gameContent& content, const ownedItem& item, std::uint32_t stat,
                            std::uint32_t tier);

// Whether the item is a weapon the server can wield (only such items fit
// slot 6). None is until the weapon rules are in place.
bool isWieldableWeapon(const gameContent& content, const ownedItem& item);

}  // namespace qv
