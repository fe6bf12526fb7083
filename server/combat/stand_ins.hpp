#pragma once
// What the fight asks of rules that other work builds: the weapon records and
// ratings of the item rules, the death of a player, the sneaking and
// nano-effect follow-ups. Each body does the least its contract
// asks; when the real rule lands, its stand-in here goes and the callers stay.
#include "database/database_writer.hpp"
#include "item_rules/reclaim.hpp"
#include "session/player_death.hpp"
#include "gamedata/types.hpp"
#include "items/inventory.hpp"
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv {

// --- item rules ---

// A character's skill as the fight reads it: an NPC's trained value, a
// player's effective value.
std::int32_t combatSkill(const server& zone, const character& c, std::uint32_t stat);
// How far the character is over-equipped for the weapon: 0 to 4 quarters off
// its damage.
std::uint32_t weaponOverequippingTier(const server& zone, const character& c, const Item& weapon);

// --- death of a player ---

// The death write (`playerDeathWrite`, `preparePlayerDeath`,
// `rememberPlayerDeath`) is in session/player_death.hpp and `collectReclaim`
// in item_rules/reclaim.hpp.
// The zone-side end of a dead player's trade and open item views.
void endPlayerViews(server& zone, character& player, combatOutbox& outbox);

// --- movement and nano effects ---

// What a change of a player's running nano effects shows and stores.
void finishResourceChange(server& zone, character& c, const character& before, combatOutbox& outbox);

// `createPet` and `createEngineerShell` are in npc_rules/pets.hpp.

}  // namespace qv
