#pragma once
// The stat queries on a live character: its base stats (breed defaults for
// an empty set, an NPC's combat profile skills), the effective abilities,
// skills and stats with every bonus source, the maxima of health and nano,
// the equipment bonus with armour over-equipping, and the weapon it attacks
// with. Bonuses come from the records in `statContent::records`; tables
// without records give none. All of it is read-only, on the zone task.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"
#include "stats/stats.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace qv {

characterStats baseStats(const statContent& t, const character& c);
std::int32_t effectiveAbility(const statContent& t, const character& c, std::uint32_t ability);
// The skill from its trained value and six ability weights, with the
// equipment and nano bonuses to the skill.
std::int32_t effectiveSkill(const statContent& t, const character& c, std::uint32_t skill, std::uint16_t trained,
                            const std::array<std::int32_t, 6>& weights);
// Any stat the model answers (see stats/stats.hpp); unknown stats are 0.
statValue effectiveStat(const statContent& t, const character& c, std::uint32_t stat);

std::uint32_t maximumHealth(const statContent& t, const character& c);
std::uint32_t maximumNano(const statContent& t, const character& c);
// The health bonus of the character's items (no over-equipping) and nanos.
std::int32_t directHealthBonus(const statContent& t, const character& c);
// What the character's running nanos add to a stat.
std::int32_t nanoBonus(const statContent& t, const character& c, std::uint32_t stat);
// The character's total equipment bonus to a stat: a player's armour in
// slots 16 to 31 gives its armour stats reduced by its over-equipping tier;
// an NPC's combat profile adds its modifier.
std::int32_t equipmentBonus(const statContent& t, const character& c, std::uint32_t stat);
// How far the character falls short of an armour item's wear requirements:
// one tier per full fifth lacking, 0 to 4 (4 for a stat it cannot give).
std::int32_t armorOverequippingTier(const statContent& t, const character& c, const ownedItem& item);

// The weapon record the character attacks with: an NPC's profile weapons at
// its level, a player's wieldable weapon in slot 6 at its quality; none
// when unarmed.
std::optional<Item> attackWeapon(const statContent& t, const character& c);

}  // namespace qv
