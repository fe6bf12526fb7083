/*
 * Answers stat queries on a live character by describing it as a `statSubject` and passing that to
 * the stat model. The subject carries callbacks for item, nano and equipment bonuses, so the model
 * asks for a bonus only when it needs one. Equipment bonuses can lead back into the model: a worn
 * armour's tier depends on stats that other armour raises. Each public query therefore starts its
 * own `query`, whose `tiering` list ends that recursion.
 */
#include "world/character_stats.hpp"

#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "npc/npc_types.hpp"
#include "stats/nano_bonus.hpp"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

// The stats that armour over-equipping reduces.
bool isArmourStat(std::uint32_t s) {
  // The ranges include both ends: 97 counts, 98 does not.
  return s == 1 || (s >= 90 && s <= 97) || (s >= 118 && s <= 120) || s == 149 || s == 168 || (s >= 205 && s <= 208) ||
         s == 216 || s == 217 || s == 219 || (s >= 225 && s <= 231) || s == 233 || s == 234 || (s >= 276 && s <= 282) ||
         s == 311 || (s >= 316 && s <= 318) || s == 341 || s == 379 || s == 380 || s == 382 || s == 383 || s == 393;
}

// Adds as unsigned because signed overflow is undefined; 2147483647 plus 1 becomes -2147483648.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The span views the inventory's own vector, so it must not be kept across a change to the items.
std::span<const ownedItem> itemsOf(const character& c) {
  return c.inventory ? std::span<const ownedItem>(c.inventory->Items) : std::span<const ownedItem>();
}

// One stat query in progress: the armour items whose tier is being worked
// out. A wear requirement on a stat that the same armour raises would
// otherwise ask for that armour's tier again without end; inside its own
// tier an item gives nothing.
struct query {
  const statContent& t;
  const character& c;
  // Used as a stack of item ids: `overequippingTier` pushes on entry to its work and pops when
  // done.
  std::vector<std::uint32_t> tiering;
};

// Declared ahead because `subjectOf`, `characterBonus` and `overequippingTier` call each other in
// a circle.
std::int32_t characterBonus(query& q, std::uint32_t stat);

statSubject subjectOf(query& q) {
  const character& c = q.c;
  statSubject s;
  s.npc = c.npc;
  if (c.npc && c.combatProfile) s.profileHealth = c.combatProfile->Health;
  if (c.pet) s.petProgram = c.pet->program;
  s.appearance = c.appearance;
  s.level = c.level;
  s.profession = c.profession;
  s.resurrectionShock = c.resurrectionShock;
  s.stats = baseStats(q.t, c);
  if (c.inventory) {
    s.credits = c.inventory->Credits;
    s.clanTokens = c.inventory->ClanTokens;
    s.syndicateTokens = c.inventory->SyndicateTokens;
    s.mapFlags = c.inventory->MapFlags;
  }
  // Without records these two callbacks stay unset. The equipment callback below is set
  // regardless, since an NPC's profile modifiers need no records.
  if (const gameContent* records = q.t.records) {
    s.itemBonus = [records, &c](std::uint32_t stat) { return itemsBonus(*records, itemsOf(c), stat); };
    s.nanoBonus = [records, &c](std::uint32_t stat) { return nanoBonus(*records, c.activeNanos, stat); };
  }
  // Holds the query by reference so that nested look-ups see the current `tiering`; the subject
  // must not outlive `q`.
  s.equipmentBonus = [&q](std::uint32_t stat) { return characterBonus(q, stat); };
  return s;
}

// The caller must have checked that `records` is not null. An item whose low template is unknown
// gets tier 0.
std::int32_t overequippingTier(query& q, const ownedItem& item) {
  const gameContent& content = *q.t.records;
  const auto [lowID, highID] = templateIDs(content, item);
  const Item* low = content.item(lowID);
  if (!low) return 0;
  const Item* high = content.item(highID);
  // Must come before any stat is asked for, so that this item's own bonus cannot help meet its
  // requirements.
  q.tiering.push_back(item.ID);
  statSubject subject = subjectOf(q);
  std::int32_t tier = 0;
  for (std::size_t i = 0; i < low->Sections.size() && tier < 4; ++i) {
    const auto& actions = low->Sections[i].Actions;
    if (!actions) continue;
    for (std::size_t j = 0; j < actions->size() && tier < 4; ++j) {
      if ((*actions)[j].Type != actionWear) continue;
      for (const ItemRequirement& r : requirementsAt(*low, high, item.Quality, i, j)) {
        // Skipping a zero value also keeps the division below from dividing by zero.
        if (r.Operator != requireGreater || r.Value == 0) continue;
        const statValue have = effectiveStat(q.t, subject, static_cast<std::uint32_t>(r.Stat));
        if (!have.known) {
          // The break leaves only the requirement loop; the `tier < 4` conditions then end the two
          // outer ones.
          tier = 4;
          break;
        }
        if (have.value >= r.Value) continue;
        // Whole fifths lacking, rounded down: for a requirement of 100, having 85 gives 75 / 100 =
        // 0 and having 70 gives 150 / 100 = 1. Having -10 gives 5, which becomes 4, as does a
        // negative result. The 64-bit type keeps the multiplication from overflowing.
        const std::int64_t lack = 5 * (std::int64_t{r.Value} - have.value) / r.Value;
        tier = std::max(tier, lack >= 0 && lack <= 4 ? static_cast<std::int32_t>(lack) : 4);
      }
    }
  }
  q.tiering.pop_back();
  return tier;
}

std::int32_t characterBonus(query& q, std::uint32_t stat) {
  const character& c = q.c;
  std::int32_t sum = 0;
  const bool reduce = !c.npc && isArmourStat(stat);
  if (q.t.records) {
    const gameContent& content = *q.t.records;
    for (const ownedItem& item : itemsOf(c)) {
      std::int32_t tier = 0;
      if (reduce && item.Slot >= firstArmourSlot && item.Slot <= lastArmourSlot &&
          hasWearFunction(content, item, stat) && fitsEquipmentSlot(content, item, item.Slot)) {
        // An item already on the stack takes tier 4 at once instead of starting its own
        // calculation again. Each nested call adds another armour item, so the depth is bounded by
        // the number worn.
        tier = std::ranges::find(q.tiering, item.ID) != q.tiering.end() ? 4 : overequippingTier(q, item);
      }
      sum = wrapAdd(sum, equipmentBonus(content, item, stat, tier));
    }
  }
  if (c.npc && c.combatProfile) {
    auto modifier = c.combatProfile->Modifiers.find(stat);
    if (modifier != c.combatProfile->Modifiers.end()) sum = wrapAdd(sum, modifier->second);
  }
  return sum;
}

}  // namespace

characterStats baseStats(const statContent& t, const character& c) {
  // Null for a player or an NPC without a combat profile, so that only a profile's skills are
  // passed on.
  const std::map<std::uint32_t, std::int32_t>* skills = c.npc && c.combatProfile ? &c.combatProfile->Skills : nullptr;
  return qv::baseStats(t, c.stats, c.appearance, skills);
}

std::int32_t effectiveAbility(const statContent& t, const character& c, std::uint32_t ability) {
  // Must be a named local: the subject's equipment callback refers to it during the call. The same
  // holds for the queries below.
  query q{t, c, {}};
  return qv::effectiveAbility(subjectOf(q), ability);
}

std::int32_t effectiveSkill(const statContent& t, const character& c, std::uint32_t skill, std::uint16_t trained,
                            const std::array<std::int32_t, 6>& weights) {
  query q{t, c, {}};
  return qv::effectiveSkill(subjectOf(q), skill, trained, weights);
}

statValue effectiveStat(const statContent& t, const character& c, std::uint32_t stat) {
  query q{t, c, {}};
  return qv::effectiveStat(t, subjectOf(q), stat);
}

std::uint32_t maximumHealth(const statContent& t, const character& c) {
  query q{t, c, {}};
  return qv::maximumHealth(t, subjectOf(q));
}

std::uint32_t maximumNano(const statContent& t, const character& c) {
  query q{t, c, {}};
  return qv::maximumNano(t, subjectOf(q));
}

std::int32_t directHealthBonus(const statContent& t, const character& c) {
  if (!t.records) return 0;
  return wrapAdd(itemsBonus(*t.records, itemsOf(c), 1), nanoBonus(*t.records, c.activeNanos, 1));
}

std::int32_t nanoBonus(const statContent& t, const character& c, std::uint32_t stat) {
  return t.records ? nanoBonus(*t.records, c.activeNanos, stat) : 0;
}

std::int32_t equipmentBonus(const statContent& t, const character& c, std::uint32_t stat) {
  query q{t, c, {}};
  return characterBonus(q, stat);
}

std::int32_t armorOverequippingTier(const statContent& t, const character& c, const ownedItem& item) {
  // `overequippingTier` dereferences the records without checking them.
  if (!t.records) return 0;
  query q{t, c, {}};
  return overequippingTier(q, item);
}

std::optional<Item> attackWeapon(const statContent& t, const character& c) {
  if (!t.records) return std::nullopt;
  const gameContent& content = *t.records;
  if (c.npc && c.combatProfile) {
    const Item* low = content.item(c.combatProfile->Weapon[0]);
    const Item* high = content.item(c.combatProfile->Weapon[1]);
    // An NPC with a profile does not fall back to its inventory when either weapon record is
    // missing; it counts as unarmed.
    if (!low || !high) return std::nullopt;
    return interpolateWeapon(*low, *high, c.level);
  }
  return wieldedWeapon(content, itemsOf(c));
}

}  // namespace qv
