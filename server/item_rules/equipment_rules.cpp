/*
 * Answers whether a character may wear, wield or move an item right now. `canMoveEquipment` asks
 * the widest question: it checks the destination, calls `canEquip` for the requirements, then
 * applies the implant, belt and deck limits. `canEquip` picks a rule by the kind of item;
 * containers and vehicles have their own tests, and the rest go to `requirementsMet` with a
 * callback that ends in `meetsStatRequirement`. `equipmentBlocked` stands apart and is not called
 * by the others, so a caller that also cares about combat has to ask it separately.
 */
#include "item_rules/equipment_rules.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/item_tables.hpp"
#include "items/item_templates.hpp"
#include "world/character_stats.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::uint32_t clinicWindowProgram = 157490;

// The ability weights of the skills the vehicles and containers ask for.
constexpr std::array<std::int32_t, 6> vehicleWeights{0, 20, 0, 20, 60, 0};

std::int32_t skillWith(const statContent& t, const character& c, std::uint32_t skill,
                       const std::array<std::int32_t, 6>& weights) {
  // A skill without a trained value goes in as 0 trained points instead of failing the lookup.
  return effectiveSkill(t, c, skill, trainedValue(baseStats(t, c), skill).value_or(0), weights);
}

bool vehicleAllowed(const server& zone, const character& c, std::uint32_t skill) {
  // A playfield missing from the tables counts as indoors, so no vehicle is allowed there.
  auto playfield = gameTables(zone).Playfields.find(c.playfield);
  if (playfield == gameTables(zone).Playfields.end() || !playfield->second.Outdoor) return false;
  // Any vehicle in the vehicle slot refuses, even when it is the very item being asked about.
  if (c.inventory &&
      std::ranges::any_of(c.inventory->Items, [](const ownedItem& i) { return i.Slot == vehicleSlot && isVehicle(i); }))
    return false;
  return skillWith(*zone.statTables, c, skill, vehicleWeights) > 80;
}

bool implantWindowOpen(const character& c, wallTime now) {
  // Either condition is enough. The deadline is exclusive: at exactly `implantChangesUntil` only
  // the running program can still hold the window open.
  return now < c.implantChangesUntil ||
         std::ranges::any_of(c.activeNanos, [](const activeNano& n) { return n.program == clinicWindowProgram; });
}

}  // namespace

// The result holds the outcome and then whether it is known. An empty result therefore means the
// test could not be judged, which is different from a known failure.
statTestResult meetsStatRequirement(const statContent& t, const character& c, std::int32_t stat, std::int32_t value,
                                    std::int32_t op) {
  switch (op) {
    case requireNoPets:
      if (stat != 251 || value != 1) return {};
      return {c.pets.empty(), true};
    case requireMapFlag: {
      if (stat < 470 || stat > 472) return {};
      // The range check above keeps the index within 0 to 2. Without an inventory the word is 0,
      // so the test is a known failure and not an unknown one.
      const std::uint32_t word = c.inventory ? c.inventory->MapFlags[stat - 470] : 0;
      // One shared bit is enough: a value of 6 against a word of 4 passes, against a word of 1 it
      // fails.
      return {(static_cast<std::uint32_t>(value) & word) != 0, true};
    }
    case requireNotEqual:
      if (stat != 4 && stat != 33 && stat != 37 && stat != 54 && stat != 59 && stat != 60 && stat != 89) return {};
      // For the listed stats, not-equal shares the stat lookup with the three comparisons below.
      [[fallthrough]];
    case requireEqual:
    case requireLess:
    case requireGreater: {
      const statValue have = effectiveStat(t, c, static_cast<std::uint32_t>(stat));
      if (!have.known) return {};
      switch (op) {
        case requireEqual:
          return {have.value == value, true};
        case requireLess:
          return {have.value < value, true};
        case requireGreater:
          return {have.value > value, true};
        // Only not-equal can get here, since the outer cases admit just four operators.
        default:
          return {have.value != value, true};
      }
    }
    default:
      return {};
  }
}

statTest statTestOf(const statContent& t, const character& c) {
  // Both arguments are captured by reference, so the returned test must not outlive the character
  // or the stat tables.
  return [&t, &c](std::int32_t stat, std::int32_t value, std::int32_t op) {
    return meetsStatRequirement(t, c, stat, value, op);
  };
}

bool canWearContainer(const statContent& t, const character& c, const ownedItem& item) {
  if (!t.records) return false;
  const gameContent& content = *t.records;
  const auto [lowID, highID] = templateIDs(content, item);
  const Item* low = content.item(lowID);
  if (!low) return false;
  // The high template may be null and is passed on that way; the search for the action runs over
  // the low template alone.
  const Item* high = content.item(highID);
  for (std::size_t i = 0; i < low->Sections.size(); ++i) {
    const auto& actions = low->Sections[i].Actions;
    if (!actions) continue;
    for (std::size_t j = 0; j < actions->size(); ++j) {
      const std::uint32_t type = (*actions)[j].Type;
      if (type != actionWear && type != actionWield) continue;
      // The first wear or wield action decides.
      for (const ItemRequirement& r : requirementsAt(*low, high, item.Quality, i, j)) {
        // Every entry has to pass for the list to pass, so the joining markers add nothing and are
        // skipped.
        if (r.Operator == requireAnd) continue;
        std::int32_t have = 0;
        switch (r.Stat) {
          case 19:
            have = effectiveAbility(t, c, 19);
            break;
          case 37:
            have = static_cast<std::int32_t>(titleLevel(c.level));
            break;
          case 54:
            have = c.level;
            break;
          case 60:
            // Professions 0 and 1 both compare as 1.
            have = c.profession < 2 ? 1 : c.profession;
            break;
          case 131:
            have = skillWith(t, c, 131, {0, 20, 0, 80, 0, 0});
            break;
          case 137:
            have = skillWith(t, c, 137, {20, 50, 30, 0, 0, 0});
            break;
          case 161:
            have = skillWith(t, c, 161, {0, 0, 0, 100, 0, 0});
            break;
          // A stat without a rule here refuses the container instead of being ignored.
          default:
            return false;
        }
        if (r.Operator == requireEqual && have != r.Value) return false;
        if (r.Operator == requireGreater && have <= r.Value) return false;
      }
      // An empty requirement list also ends here, so such an action counts as met.
      return true;
    }
  }
  return false;
}

bool canEquip(const server& zone, const character& c, const ownedItem& item) {
  const statContent& t = *zone.statTables;
  const gameContent& content = gameTables(zone);
  // The kinds are tried in this order and the first match decides. An item that matches none is
  // refused at the end.
  if (isWearableContainer(content, item)) return canWearContainer(t, c, item);
  if (isGroundVehicle(item)) return vehicleAllowed(zone, c, 166);
  if (isFlyingVehicle(item)) return vehicleAllowed(zone, c, 139);
  const statTest test = statTestOf(t, c);
  if (isWieldableWeapon(content, item)) return requirementsMet(content, item, actionWield, test);
  if (isStatEquipment(content, item)) {
    // Stat 76 of the template selects the list: a value of 1 asks for the wield requirements,
    // anything else for the wear requirements.
    const bool weaponClass = recordStat(content.item(item.Template), 76) == 1;
    return requirementsMet(content, item, weaponClass ? actionWield : actionWear, test);
  }
  if (isImplant(content, item)) return requirementsMet(content, item, actionWear, test);
  return false;
}

std::uint32_t maximumNCU(const statContent& t, const character& c) {
  // Without item records or an inventory the base of 8 stands alone; otherwise a bonus of 24 gives
  // 32.
  if (!t.records || !c.inventory) return 8;
  return 8 + static_cast<std::uint32_t>(itemsBonus(*t.records, c.inventory->Items, ncuStat));
}

// A destination in the inventory skips the fit and wear checks, so taking an item off does not ask
// for the stats that putting it on needs.
bool canMoveEquipment(const server& zone, const character& c, const ownedItem& item, std::uint32_t destination,
                      wallTime now) {
  const gameContent& content = gameTables(zone);
  // A worn slot the item store cannot name (16) would fail the move's save
  // only after the delay: refused here, before the move starts.
  if (destination < firstInventorySlot && (!equipmentSlotLabels().contains(destination) ||
                                           !fitsEquipmentSlot(content, item, destination) || !canEquip(zone, c, item)))
    return false;
  if (isImplant(content, item)) {
    if (!implantWindowOpen(c, now)) return false;
    // Taking an implant out needs its unwear requirements on top of the open window; one still in
    // the inventory needs the window only.
    if (item.Slot < firstInventorySlot &&
        !requirementsMet(content, item, actionUnwear, statTestOf(*zone.statTables, c)))
      return false;
  }
  // An empty span stands in for a missing inventory, so the belt and deck checks need no null
  // test.
  const std::span<const ownedItem> worn =
      c.inventory ? std::span<const ownedItem>(c.inventory->Items) : std::span<const ownedItem>();
  if (item.Slot == beltSlot &&
      std::ranges::any_of(worn, [](const ownedItem& i) { return i.Slot >= firstDeckSlot && i.Slot <= lastDeckSlot; }))
    return false;
  // Deck slots count from 0: with a capacity of 2, the first two deck slots are open and the third
  // is refused.
  if (destination >= firstDeckSlot && destination <= lastDeckSlot)
    return static_cast<std::int32_t>(destination - firstDeckSlot) < deckCapacity(content, worn);
  return true;
}

bool equipmentBlocked(const server& zone, const character& c, const ownedItem& item, wallTime now) {
  if (now < c.rechargeUntil || zone.fighting.contains(c.id)) return true;
  const bool weapon = isWieldableWeapon(gameTables(zone), item);
  // Being attacked is found by scanning all fights for one whose target is this character. A
  // weapon skips the scan, so it can be changed under attack as long as the character is not
  // fighting or recharging.
  return !weapon && std::ranges::any_of(zone.fighting, [&c](const auto& entry) {
    return entry.second && entry.second->fighting == c.id;
  });
}

}  // namespace qv
