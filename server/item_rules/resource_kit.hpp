#pragma once
// Resource kits: consumables that restore health and/or nano of the selected
// player within the kit's range and lock a skill. Known from the item record
// alone; the amounts follow the item's quality between a family's records.
// Zone task only.
#include "gamedata/types.hpp"
#include "item_rules/item_uses.hpp"
#include "items/inventory.hpp"
#include "world/state.hpp"

#include <optional>

namespace qv {

// Whether one record has the kit pattern, and its effect as written.
std::optional<kitEffect> decodeResourceKit(const Item& record);

// Whether the item's use requirements (action 3) hold for this user and
// target: the requirements start on the user; operator 18 turns them to the
// target; stats 410 (not in combat), 430 (sitting) and 431 (on oneself) are
// answered here, every other stat by the standard stat test.
bool itemUseRequirementsMet(const server& zone, const character& user, const character& target, const ownedItem& item);

}  // namespace qv
