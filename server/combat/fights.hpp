#pragma once
// The auto-attack loop: the start and end of fights, the combat step of the
// zone's 250 ms tick, attack timing, reach and sight. What a swing does once
// it lands is in combat/damage.hpp. Zone task only.
#include "gamedata/types.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace qv {

class sceneGeometry;

// The nano program that stuns: a stunned fighter keeps its target but does
// not swing.
inline constexpr std::uint32_t stunProgram = 125772;

// The weapon record a character attacks with, at its level or quality; none
// when unarmed.
std::optional<Item> attackWeapon(const server& zone, const character& c);
// Whether the character sits in one of the two vehicles (equipment slot 1).
bool ridesVehicle(const character& c);
// An NPC that is no pet and is of the attackable breed, has a combat profile
// limited to groups, or has a loot table.
bool attackableNPC(const server& zone, const character& c);
// Where a character stands at `now`: an NPC's position; a player's advanced
// on a copy unless it follows someone.
vec3 currentPosition(const server& zone, const character& c, wallTime now);

// Begins or changes a fight; asking again for the current target only ends
// sneaking.
void startAttack(server& zone, character& attacker, character& target, wallTime now, combatOutbox& outbox);
// Ends the character's fight (the recharge time stays).
void stopAttack(server& zone, character& c, combatOutbox& outbox);
// Ends every fight and threat entry that involves the character and aborts
// its nano cast.
void cancelCombat(server& zone, std::uint32_t character, combatOutbox& outbox);
// The combat step: threat first, then each fighter in ascending id order.
void advanceCombat(server& zone, wallTime now, actionSlice part = {});

// (attack delay, recharge delay) of the character's current weapon.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> attackDelays(const server& zone, const character& c);
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> weaponDelays(const Item* weapon,
                                                                             std::int32_t initiative,
                                                                             std::int32_t adjustment);
// The character's reach radius in metres.
float physicalExtent(const server& zone, const character& c);
bool combatInRange(const server& zone, const character& attacker, const character& target, wallTime now);
bool combatVisible(const server& zone, const character& viewer, const character& target, wallTime now);
// Whether nothing of the playfield's scene blocks the segment either way.
bool lineOfSight(sceneGeometry& geometry, std::uint32_t playfield, vec3 from, vec3 to);

// Freezes a leaving player's running nano effects at `now` and stores them.
// (The rule itself lives with the nano effects: combat/nano_effects.cpp.)
error pauseActiveNanos(server& zone, character& c, wallTime now);

// The attack rating of the current attack weapon (stat 22).
std::int32_t attackRating(const server& zone, const character& c);

}  // namespace qv
