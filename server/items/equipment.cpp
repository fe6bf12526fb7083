/*
 * Sorts items into kinds of equipment by their template records and works out what they give when
 * worn. The kind tests feed fitsEquipmentSlot, which equipmentBonus uses to ignore items in a
 * wrong slot; itemsBonus adds up those results. Values between two templates are interpolated by
 * quality. Nothing here keeps state or alters the items and inventories passed in.
 */
#include "items/equipment.hpp"

#include "gamedata/load.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "protocol/identity_types.hpp"
#include "stats/stat_ids.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::uint32_t canWear = 0x4;
constexpr std::uint32_t wieldablePlacement = 64;

// The stats a wear function may raise.
bool supportedModifierStat(std::int32_t s) {
  return s == 1 || (s >= 16 && s <= 21) || s == 45 || s == 51 || (s >= 90 && s <= 97) || (s >= 100 && s <= 168) ||
         s == 181 || s == 221 || (s >= 276 && s <= 282) || s == 311 || (s >= 316 && s <= 319) || s == 343 || s == 360 ||
         s == 364 || (s >= 379 && s <= 382);
}

// Header words (0, 4), argument header 9, target 2, no requirements, one tick.
bool plainSingle(const ItemFunction& f) {
  return f.HeaderWords == std::array<std::uint32_t, 2>{0, 4} && f.ArgumentHeader == 9 && f.Target == 2 &&
         f.Requirements.empty() && f.TickCount == 1 && f.TickInterval == 0;
}

bool isTextMarker(const ItemFunction& f) {
  return f.ID == textMarkerFunction && plainSingle(f) && f.Arguments.size() == 2 && f.Arguments[0].String &&
         f.Arguments[1].Integer;
}

// The record of the item's own template when it exists, has `kind` and is
// fully decoded, and the item's type is that kind.
const Item* decodedRecordOfKind(const gameContent& content, const ownedItem& item, std::uint32_t kind) {
  // Refusing undecoded records matters to the callers, which accept an item by finding nothing
  // unsupported in its sections.
  if (item.Type != kind) return nullptr;
  const Item* record = content.item(item.Template);
  if (!record || record->Kind() != kind || record->Undecoded) return nullptr;
  return record;
}

bool placementBit(const Item* record, std::uint32_t bit) {
  // A shift by 32 or more is undefined, so larger bit numbers answer false first. The unsigned
  // cast keeps bit 31 testable.
  return bit < 32 && ((static_cast<std::uint32_t>(recordStat(record, placementStat)) >> bit) & 1) != 0;
}

std::int32_t functionAmount(const ItemFunction& f) {
  // A missing or non-integer amount counts as 0 instead of failing.
  return f.Arguments.size() > 1 && f.Arguments[1].Integer ? *f.Arguments[1].Integer : 0;
}

// The function at (section, index) of a record, when it has one.
const ItemFunction* functionAt(const Item* record, std::size_t section, std::size_t index) {
  // Positions come from another record, so both indexes are checked against this one, which may
  // have fewer sections or functions.
  if (!record || section >= record->Sections.size()) return nullptr;
  const auto& functions = record->Sections[section].Functions;
  if (!functions || index >= functions->size()) return nullptr;
  return &(*functions)[index];
}

}  // namespace

bool isGroundVehicle(const ownedItem& item) {
  return item.Type == gearIdentity && item.Template == 117294 && item.Quality == 15;
}

bool isFlyingVehicle(const ownedItem& item) {
  return item.Type == gearIdentity && item.Template == 117322 && item.Quality == 30;
}

// Both forms need a supported integer stat and an integer amount. The set function must carry
// exactly one more argument with the given bytes, the modify function none.
bool supportedEquipmentModifier(const ItemFunction& f) {
  if (!plainSingle(f) || f.Arguments.size() < 2 || !f.Arguments[0].Integer || !f.Arguments[1].Integer) return false;
  if (!supportedModifierStat(*f.Arguments[0].Integer)) return false;
  if (f.ID == setStatFunction) return f.Arguments.size() == 3 && f.Arguments[2].BytesHex == "00000000";
  return f.ID == modifyStatFunction && f.Arguments.size() == 2;
}

bool isWieldableWeapon(const gameContent& content, const ownedItem& item) {
  const Item* record = decodedRecordOfKind(content, item, weaponIdentity);
  if (!record || !content.ItemQualitySupported(item.Template, item.Quality)) return false;
  if ((static_cast<std::uint32_t>(templateStat(content, item, placementStat)) & wieldablePlacement) == 0) return false;
  // Damage is compared unsigned, so a negative stored value counts as a very large one. Equal
  // minimum and maximum pass.
  if (static_cast<std::uint32_t>(templateStat(content, item, minDamageStat)) >
      static_cast<std::uint32_t>(templateStat(content, item, maxDamageStat)))
    return false;
  // Sections of other types, and those without functions, have no say. A stat change in subtype 5
  // rules the weapon out, and in subtype 14 a single function that is neither a text marker nor a
  // supported modifier does.
  for (const ItemSection& section : record->Sections) {
    if (section.Type != 2 || !section.Functions) continue;
    for (const ItemFunction& f : *section.Functions) {
      if (section.Subtype == 5 && f.ID == statChangeFunction) return false;
      if (section.Subtype == 14 && !isTextMarker(f) && !supportedEquipmentModifier(f)) return false;
    }
  }
  return true;
}

bool usesAmmo(const gameContent& content, const ownedItem& item) {
  if (!isWieldableWeapon(content, item)) return false;
  // The cast turns -1 into 4294967295, which the upper bound excludes along with 0 at the lower
  // one; a clip of 1 or 30 counts.
  const auto clip = static_cast<std::uint32_t>(templateStat(content, item, maxEnergyStat));
  return clip >= 1 && clip <= 4'294'967'294u;
}

bool isStatEquipment(const gameContent& content, const ownedItem& item) {
  const Item* record = decodedRecordOfKind(content, item, gearIdentity);
  if (!record) return false;
  const std::int32_t itemClass = recordStat(record, itemClassStat);
  if (itemClass != 1 && itemClass != 2) return false;
  if ((static_cast<std::uint32_t>(recordStat(record, canStat)) & canWear) == 0) return false;
  if (!content.ItemQualitySupported(item.Template, item.Quality)) return false;
  for (const ItemSection& section : record->Sections) {
    if (section.Type != 2) continue;
    // Tested before the function list is looked at, so a section of this subtype rules the item
    // out even when it has no functions.
    if (section.Subtype == 26) return false;
    if (section.Subtype != 14 || !section.Functions) continue;
    for (const ItemFunction& f : *section.Functions) {
      // These functions are tolerated without checking their arguments. Anything else must be a
      // supported set or modify function, or the whole item is refused.
      if (std::ranges::find(otherWearFunctions, f.ID) != otherWearFunctions.end()) continue;
      if ((f.ID == setStatFunction || f.ID == modifyStatFunction) && supportedEquipmentModifier(f)) continue;
      return false;
    }
  }
  return true;
}

bool isImplant(const gameContent& content, const ownedItem& item) {
  const Item* record = decodedRecordOfKind(content, item, gearIdentity);
  if (!record || recordStat(record, itemClassStat) != 3) return false;
  if ((static_cast<std::uint32_t>(recordStat(record, canStat)) & canWear) == 0) return false;
  // The quality must match the record exactly; unlike stat equipment, an implant is not accepted
  // at qualities between templates.
  if (!record->Quality || item.Quality != *record->Quality) return false;
  const auto placement = static_cast<std::uint32_t>(recordStat(record, placementStat));
  // The mask covers bits 1 to 13: at least one must be set and no other bit may be. A placement of
  // 0x6 passes, 0x1 and 0x4002 do not.
  if (placement == 0 || (placement & ~0x3FFEu) != 0) return false;
  for (const ItemSection& section : record->Sections) {
    // This is stricter than isStatEquipment: apart from this one tolerated section shape, a
    // section outside type 2, subtype 14 refuses the item instead of being skipped.
    if (section.Type == 22 && section.Subtype == 36) continue;
    if (section.Type != 2 || section.Subtype != 14) return false;
    if (!section.Functions) continue;
    for (const ItemFunction& f : *section.Functions)
      if (f.ID != modifyStatFunction || !supportedEquipmentModifier(f)) return false;
  }
  return true;
}

bool isWearableContainer(const gameContent& content, const ownedItem& item) {
  return isPortableContainer(content, item.Type, item.Template) &&
         (templateCanFlags(content, item.Template) & canWear) != 0 &&
         content.ItemQualitySupported(item.Template, item.Quality);
}

// The order of tests decides: the first kind that matches settles the answer, and later kinds are
// not tried. A wearable container is thus judged by the armour page alone. Items of no known kind
// fit nowhere.
bool fitsEquipmentSlot(const gameContent& content, const ownedItem& item, std::uint32_t slot) {
  if (slot >= firstInventorySlot) return false;
  const Item* record = content.item(item.Template);
  const bool armourPage = slot >= firstArmourSlot && slot <= lastArmourSlot;
  if (isWearableContainer(content, item)) return armourPage && placementBit(record, slot - firstArmourSlot);
  if (isVehicle(item)) return slot == vehicleSlot;
  if (isWieldableWeapon(content, item)) return slot == weaponHandSlot;
  if (isStatEquipment(content, item)) {
    // The record is not null here, since isStatEquipment has already found it. Class 1 uses the
    // slot number itself as the placement bit, so slot 3 tests bit 3; class 2 counts from the
    // first armour slot, so the third armour slot tests bit 2.
    if (recordStat(record, itemClassStat) == 1)
      return slot >= 1 && slot <= 15 && slot != weaponHandSlot && slot != 8 && placementBit(record, slot);
    return armourPage && placementBit(record, slot - firstArmourSlot);
  }
  if (isImplant(content, item))
    return slot >= firstImplantSlot && slot <= lastImplantSlot && placementBit(record, slot - 32);
  return false;
}

// Walks the low template's wear functions for `stat`, interpolates each amount to the item's
// quality, reduces it by `tier` quarters and adds it up. Items in general inventory slots give 0,
// as do items whose low template has no record.
std::int32_t equipmentBonus(const gameContent& content, const ownedItem& item, std::uint32_t stat, std::int32_t tier) {
  if (item.Slot >= firstInventorySlot) return 0;
  const auto [lowID, highID] = templateIDs(content, item);
  const Item* low = content.item(lowID);
  if (!low) return 0;
  // Look for a wear function on the stat first: most items give nothing to
  // most stats, and the slot test is the dearer half.
  const Item* high = content.item(highID);
  // Both qualities are taken once here, as they are the ends of the interpolation for each
  // matching function.
  const std::uint32_t lowQL = recordQuality(low), highQL = recordQuality(high);
  std::int32_t sum = 0;
  bool any = false;
  for (std::size_t i = 0; i < low->Sections.size(); ++i) {
    const ItemSection& section = low->Sections[i];
    if (section.Type != 2 || section.Subtype != 14 || !section.Functions) continue;
    for (std::size_t j = 0; j < section.Functions->size(); ++j) {
      const ItemFunction& f = (*section.Functions)[j];
      if ((f.ID != setStatFunction && f.ID != modifyStatFunction) || f.Arguments.empty() || !f.Arguments[0].Integer ||
          *f.Arguments[0].Integer != static_cast<std::int32_t>(stat))
        continue;
      const std::int32_t a = functionAmount(f);
      // The partner is found by position, not by function or stat, so the two records are expected
      // to list their functions in the same order. Without a partner the low amount serves for
      // both ends.
      const ItemFunction* partner = functionAt(high, i, j);
      const std::int32_t v = interpolateLinear(a, partner ? functionAmount(*partner) : a, lowQL, highQL, item.Quality);
      // The reduction truncates toward zero: 10 at tier 1 loses 2 and gives 8, -10 gives -8, and
      // tier 4 leaves 0. The product is formed in 64 bits, and the sum is added unsigned because
      // signed overflow would be undefined.
      sum = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(sum) +
          static_cast<std::uint32_t>(v - static_cast<std::int32_t>(static_cast<std::int64_t>(tier) * v / 4)));
      any = true;
    }
  }
  // `any` separates no matching function from functions that add up to 0, which lets the slot test
  // be skipped for the former.
  if (!any || !fitsEquipmentSlot(content, item, item.Slot)) return 0;
  return sum;
}

// Looks at the low template alone and ignores slot, fit and amount, so it can be true for an item
// whose equipmentBonus is 0.
bool hasWearFunction(const gameContent& content, const ownedItem& item, std::uint32_t stat) {
  const Item* low = content.item(templateIDs(content, item)[0]);
  if (!low) return false;
  for (const ItemSection& section : low->Sections) {
    if (section.Type != 2 || section.Subtype != 14 || !section.Functions) continue;
    for (const ItemFunction& f : *section.Functions)
      if ((f.ID == setStatFunction || f.ID == modifyStatFunction) && !f.Arguments.empty() && f.Arguments[0].Integer &&
          *f.Arguments[0].Integer == static_cast<std::int32_t>(stat))
        return true;
  }
  return false;
}

// A whole inventory list can be passed, because items outside the equipment slots contribute 0.
// The sum wraps on overflow, like the one in equipmentBonus.
std::int32_t itemsBonus(const gameContent& content, std::span<const ownedItem> items, std::uint32_t stat) {
  std::int32_t sum = 0;
  for (const ownedItem& item : items)
    sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) +
                                    static_cast<std::uint32_t>(equipmentBonus(content, item, stat)));
  return sum;
}

std::int32_t deckCapacity(const gameContent& content, std::span<const ownedItem> items) {
  return itemsBonus(content, items, beltSlotsStat);
}

std::chrono::milliseconds equipDelay(const gameContent& content, const ownedItem& item) {
  // The stat counts in steps of 10 ms, so 150 gives 1500 ms, while a record without it gives 100
  // ms. A stat that is present with value 0 gives no delay. Widening to 64 bits before multiplying
  // prevents wrapping.
  if (!recordHasStat(templateDefinition(content, item), equipDelayStat)) return std::chrono::milliseconds(100);
  return std::chrono::milliseconds(
      std::int64_t{static_cast<std::uint32_t>(templateStat(content, item, equipDelayStat))} * 10);
}

// Makes a weapon record for a quality between two templates. At either end that template is
// returned unchanged. In between, the nearer one is copied, and its stats and wield requirements
// are then recomputed; other contents, such as functions, stay as the nearer template has them.
Item interpolateWeapon(const Item& low, const Item& high, std::uint32_t quality) {
  const std::uint32_t lowQL = recordQuality(&low), highQL = recordQuality(&high);
  if (&low == &high || quality == lowQL) return low;
  if (quality == highQL) return high;
  // The distances are taken in 64 bits because an unsigned difference would wrap for a quality
  // outside the range. A tie goes to the high record: between 10 and 20, quality 15 copies high
  // and 14 copies low.
  const bool nearHigh = std::int64_t{quality} - lowQL >= std::int64_t{highQL} - quality;
  Item out = nearHigh ? high : low;
  out.Quality = quality;
  // The base's own stats are walked, so a stat found solely in the farther record does not appear
  // in the result.
  for (ItemStat& s : out.Stats.Pairs)
    s.Value = static_cast<std::uint32_t>(interpolateItemStat(&low, &high, quality, s.ID));
  for (std::size_t i = 0; i < out.Sections.size(); ++i) {
    auto& actions = out.Sections[i].Actions;
    if (!actions) continue;
    for (std::size_t j = 0; j < actions->size(); ++j) {
      ItemAction& a = (*actions)[j];
      if (a.Type != actionWield) continue;
      // Reads the original records, not `out`, whose values are being overwritten. The bounds are
      // checked because the two templates may differ in sections, actions or requirements.
      const auto requirement = [&](const Item& r, std::size_t k) -> const ItemRequirement* {
        if (i >= r.Sections.size() || !r.Sections[i].Actions || j >= r.Sections[i].Actions->size()) return nullptr;
        const auto& list = (*r.Sections[i].Actions)[j].Requirements;
        return k < list.size() ? &list[k] : nullptr;
      };
      for (std::size_t k = 0; k < a.Requirements.size(); ++k) {
        const ItemRequirement* l = requirement(low, k);
        const ItemRequirement* h = requirement(high, k);
        // Without a counterpart in both records the requirement keeps the nearer template's value.
        if (l && h) a.Requirements[k].Value = interpolateLinear(l->Value, h->Value, lowQL, highQL, quality);
      }
    }
  }
  return out;
}

std::optional<Item> wieldedWeapon(const gameContent& content, std::span<const ownedItem> items) {
  for (const ownedItem& item : items) {
    // A weapon elsewhere, or an unsupported item in the hand slot, is passed over and the search
    // goes on.
    if (item.Slot != weaponHandSlot || !isWieldableWeapon(content, item)) continue;
    const auto [lowID, highID] = templateIDs(content, item);
    const Item* low = content.item(lowID);
    const Item* high = content.item(highID);
    // A missing template ends the search with no weapon; later entries are not tried.
    if (!low || !high) return std::nullopt;
    return interpolateWeapon(*low, *high, item.Quality);
  }
  return std::nullopt;
}

// Low template ids are compared, so two copies of an item at different qualities count as the same
// one when they share that template. The search covers the general list and the contents of
// containers in it, one level deep: a container inside another is compared but not opened.
bool carriesUnique(const gameContent& content, const playerInventory& inventory, const ownedItem& item) {
  const std::uint32_t low = templateIDs(content, item)[0];
  for (const ownedItem& carried : inventory.Items) {
    if (templateIDs(content, carried)[0] == low) return true;
    if (!isPortableContainer(content, carried.Type, carried.Template)) continue;
    // Contents are keyed by the container's item ID, not its template, so two bags of the same
    // kind are searched separately.
    auto contents = inventory.Containers.find(carried.ID);
    if (contents == inventory.Containers.end()) continue;
    for (const ownedItem& inside : contents->second)
      if (templateIDs(content, inside)[0] == low) return true;
  }
  return false;
}

bool isUniqueItem(const gameContent& content, const ownedItem& item) {
  return (static_cast<std::uint32_t>(recordStat(templateDefinition(content, item), flagsStat)) & itemUniqueFlag) != 0;
}

}  // namespace qv
