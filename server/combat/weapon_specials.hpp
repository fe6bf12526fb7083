#pragma once
// Weapon specials: one-shot attacks beside the auto-attack, each tied to a
// trained skill and a flag of the weapon's `can` stat, each followed by a
// lock of its skill. The outcome and the lock are stored as one batch before
// the zone takes them. Zone task only.
#include "gamedata/types.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <utility>

namespace qv {

inline constexpr std::uint32_t brawlSkill = 142;
inline constexpr std::uint32_t dimachSkill = 144;
inline constexpr std::uint32_t fastAttackSkill = 147;
inline constexpr std::uint32_t burstSkill = 148;
inline constexpr std::uint32_t flingShotSkill = 150;
inline constexpr std::uint32_t aimedShotSkill = 151;

// The lock of a weapon special (FastAttack, Burst, FlingShot, AimedShot) in
// whole seconds, from the weapon record's delays and the attacker's skill.
std::int64_t weaponSpecialLockSeconds(const server& zone, const character& attacker, const Item* weapon,
                                      std::uint32_t skill);
// A brawl: the hit of the brawling weapon at the attacker's quality and,
// on a survivor, the chance of a 3-second stun; (stunned, the target's copy).
std::pair<bool, character> prepareBrawl(server& zone, const character& attacker, const character& target, wallTime now);

}  // namespace qv
