#pragma once
// Worn items as the item model sees them: which kind of gear an item is,
// which equipment slot it fits, what it adds to a stat while worn, how long
// equipping takes, and the weapon record of a wielded weapon. Everything is
// a pure question over an item and the game content.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace qv {

struct gameContent;

// Equipment slots with a fixed role.
inline constexpr std::uint32_t vehicleSlot = 1;
inline constexpr std::uint32_t weaponHandSlot = 6;
inline constexpr std::uint32_t beltSlot = 7;
inline constexpr std::uint32_t firstDeckSlot = 9;
inline constexpr std::uint32_t lastDeckSlot = 14;
inline constexpr std::uint32_t firstArmourSlot = 16;
inline constexpr std::uint32_t lastArmourSlot = 31;
inline constexpr std::uint32_t firstImplantSlot = 33;
inline constexpr std::uint32_t lastImplantSlot = 45;

// The two vehicles: Type 51022 with template 117294 at quality 15 (ground)
// or 117322 at quality 30 (flying); all three values must match.
bool isGroundVehicle(const ownedItem& item);
bool isFlyingVehicle(const ownedItem& item);
inline bool isVehicle(const ownedItem& item) { return isGroundVehicle(item) || isFlyingVehicle(item); }

// A wear function the server understands: plain, single, on a supported
// stat, as 53012 (stat, amount, "00000000") or 53045 (stat, amount).
bool supportedEquipmentModifier(const ItemFunction& function);
// A weapon the server can wield (only such items fit slot 6).
bool isWieldableWeapon(const gameContent& content, const ownedItem& item);
// A wieldable weapon with a clip (stat 212 at its quality from 1 to
// 4294967294); its loaded rounds are `Ammo`.
bool usesAmmo(const gameContent& content, const ownedItem& item);
// Stat-giving gear of item class 1 (weapons page) or 2 (armour page).
bool isStatEquipment(const gameContent& content, const ownedItem& item);
// An implant (item class 3) at its template's own quality.
bool isImplant(const gameContent& content, const ownedItem& item);
// A portable container that may also be worn on the armour page.
bool isWearableContainer(const gameContent& content, const ownedItem& item);

// Whether the item may occupy equipment slot `slot` (false from 64 up).
bool fitsEquipmentSlot(const gameContent& content, const ownedItem& item, std::uint32_t slot);

// The item's bonus to `stat` while it lies in a slot it fits (0 elsewhere):
// every wear function on the stat counts, its amount taken at the item's
// quality and reduced by a quarter per over-equipping tier (0 to 4).
std::int32_t equipmentBonus(const gameContent& content, const ownedItem& item, std::uint32_t stat,
                            std::int32_t tier = 0);
// Whether the item's low template has a wear function on `stat` (wherever
// the item lies).
bool hasWearFunction(const gameContent& content, const ownedItem& item, std::uint32_t stat);
// The sum of one stat's bonus over items, without over-equipping reduction.
std::int32_t itemsBonus(const gameContent& content, std::span<const ownedItem> items, std::uint32_t stat);
// The deck capacity the worn items give (stat 45, `belt_slots`).
std::int32_t deckCapacity(const gameContent& content, std::span<const ownedItem> items);

// How long equipping the item takes: `equip_delay` (stat 211) hundredths of
// a second when its nearest template has the stat, else 100 ms.
std::chrono::milliseconds equipDelay(const gameContent& content, const ownedItem& item);

// The weapon record at `quality` between a family's two records: a copy of
// the nearer record (ties go high) with its stats and wield requirements
// taken at that quality. The inputs are never changed.
Item interpolateWeapon(const Item& low, const Item& high, std::uint32_t quality);
// The record of the first wieldable weapon in slot 6, at its quality; none
// when the hand is empty.
std::optional<Item> wieldedWeapon(const gameContent& content, std::span<const ownedItem> items);

// Whether the inventory carries an item of the same low template as `item`:
// in `Items` or inside a portable container of `Items` (the bank is not
// looked at). Used where an item flagged Unique would be gained.
bool carriesUnique(const gameContent& content, const playerInventory& inventory, const ownedItem& item);
// Whether the item's nearest template is flagged Unique (stat 0, bit 27).
bool isUniqueItem(const gameContent& content, const ownedItem& item);

}  // namespace qv
