#pragma once
// What a weapon swing does: the hit and critical tests, the damage roll, the
// victim's new state prepared on a copy, and the follow-up once the stored
// outcome replaced the live victim (messages, end of fights, the NPC's
// reaction, corpse and respawn). Zone task only.
#include "combat/progression.hpp"
#include "protocol/message_types.hpp"
#include "combat/combat_skills.hpp"
#include "gamedata/types.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

// Result kinds of a swing.
inline constexpr std::uint32_t missResult = 3;
inline constexpr std::uint32_t hitResult = 4;
inline constexpr std::uint32_t criticalResult = 5;

bool itemAttackLands(const server& zone, const character& attacker, const character& target, const Item* weapon);
bool weaponLands(const server& zone, const character& attacker, const character& target);
// (damage, critical); the damage never exceeds the target's health.
std::pair<std::uint32_t, bool> weaponHit(const server& zone, const character& attacker, const character& target);
std::uint32_t itemDamage(const server& zone, const character& attacker, const character& target, const Item* weapon,
                         bool critical);
// The same with the damage draw taken from `roll` (a draw below its bound).
std::uint32_t itemDamage(const server& zone, const character& attacker, const character& target, const Item* weapon,
                         bool critical, const std::function<std::uint32_t(std::uint32_t)>& roll);

// The victim's new state after `damage` (at most its health), on a copy.
character prepareDamage(server& zone, const character& attacker, const character& victim, std::uint32_t damage,
                        wallTime now);
character prepareWeaponDamage(server& zone, const character& attacker, const character& target, std::uint32_t damage,
                              wallTime now);

struct damageResult {
  bool applied = false;
  std::shared_ptr<experienceAward> award;
};
// Applies weapon damage to the live target, storing the outcome first when
// it must; on an error the target is unchanged. With `replaced`, the target's
// value before the hit is moved there once the new one is installed.
result<std::shared_ptr<experienceAward>> applyDamage(server& zone, const character& attacker, character& target,
                                                     std::uint32_t damage, wallTime now, character* replaced = nullptr);
// The auto-attack's damage: without an ammunition weapon, `applyDamage`.
result<damageResult> applyWeaponDamage(server& zone, character& attacker, character& target, std::uint32_t damage,
                                       wallTime now, character* replaced = nullptr);
// A death (a player's or an NPC's), once the live victim holds its new state
// at health 0: its views and moves end (a player), its fight and route stop,
// the death and the end of its effects are shown, and an NPC leaves its
// corpse and is listed for its respawn. `before` is the victim before the hit.
void characterDeath(server& zone, character& victim, wallTime now, combatOutbox& outbox, const character& before);
// The follow-up once the live victim holds its new state: a pet at 0 is
// removed, a live victim sees its broken effects end and an NPC turns on
// its attacker, anyone else dies (characterDeath).
void finishDamageEffects(server& zone, const character& attacker, character& victim, wallTime now, combatOutbox& outbox,
                         const character& before);

std::vector<std::uint8_t> weaponResultPacket(const server& zone, const character& attacker, const character& target,
                                             std::uint32_t damage, std::uint32_t kind);

// The attack (12) or defence (13) rating of a character with a weapon (none:
// Martial Arts and Evade Close); a positive rating gets the bonuses to stat
// 276 (attack) or 277 (defence).
std::int32_t weaponRating(const server& zone, const character& c, const Item* weapon, std::uint32_t kind);

}  // namespace qv
