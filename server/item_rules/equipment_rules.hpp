#pragma once
// Whether a character may wear or wield an item and move it between slots
// now: the standard stat test of requirement lists, wear and wield
// requirements, wearable containers, the implant clinic window, belt and deck
// slots, and the combat lock on equipment. Pure questions: nothing changes.
#include "items/inventory.hpp"
#include "items/requirements.hpp"
#include "stats/stats.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>

namespace qv {

// The standard stat test of requirement lists: no pets (66, stat 251 value
// 1), map-flag bits (22, stats 470 to 472), and comparisons of the effective
// stat (0 equal, 1 less, 2 greater, 24 not equal; 24 only on stats 4, 33, 37,
// 54, 59, 60 and 89). Anything else is unknown.
statTestResult meetsStatRequirement(const statContent& t, const character& c, std::int32_t stat, std::int32_t value,
                                    std::int32_t op);
// `meetsStatRequirement` of the character, as a test for `requirementsMet`.
statTest statTestOf(const statContent& t, const character& c);

// Whether the character meets a wearable container's first wear or wield
// requirement list (only stats 19, 37, 54, 60, 131, 137 and 161 can be met).
bool canWearContainer(const statContent& t, const character& c, const ownedItem& item);
// Whether the character meets the item's wear or wield requirements, wherever
// it would go; a vehicle also needs the outdoors, an empty vehicle slot and
// its vehicle skill above 80.
bool canEquip(const server& zone, const character& c, const ownedItem& item);
// Nano control capacity: 8 plus what the worn items give (stat 181).
std::uint32_t maximumNCU(const statContent& t, const character& c);
// Whether the item may move from its `Slot` to `destination` at `now`: the
// destination must be a worn slot the item store names (not 16), fit and be
// equippable, implants change only in the clinic
// window, the belt stays while a deck is worn, and a deck slot must be open.
bool canMoveEquipment(const server& zone, const character& c, const ownedItem& item, std::uint32_t destination,
                      wallTime now);
// Whether combat forbids changing the item now: during the weapon recharge,
// while the character attacks, and (for anything but a weapon) while it is
// attacked.
bool equipmentBlocked(const server& zone, const character& c, const ownedItem& item, wallTime now);

}  // namespace qv
