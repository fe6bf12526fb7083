/*
 * Carries out the special attacks a player triggers on an NPC: a request is checked, rolled, saved
 * and then announced. The handler drops a request that fails a check without an answer. The damage
 * is worked out on a copy of the target, and the copy replaces the live target only after the save
 * has succeeded. Each special has its own way to the damage, while the lock, the save and the
 * announcements are shared. Attacks with a reach of their own bring a built-in weapon, and the
 * others use the weapon in hand.
 */
#include "combat/weapon_specials.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/identity_types.hpp"
#include "protocol/message_types.hpp"

#include "combat/damage.hpp"
#include "combat/damage_outcome.hpp"
#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "combat/nano_effects.hpp"
#include "combat/progression.hpp"
#include "combat/skill_locks.hpp"
#include "combat/combat_skills.hpp"
#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "movement/movement.hpp"
#include "movement/sneaking.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/world_services.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

// The handler reads the player's identity at 4 and 8, the target at 16 and 20 and the skill at 24,
// so the length must be checked before those reads.
constexpr std::size_t specialRequestLength = 28;
constexpr std::uint32_t perceptionSkill = 136;
constexpr std::uint32_t concealmentSkill = 164;
constexpr std::uint32_t noAmmunition = 0xFFFFFFFF;
constexpr auto stunTime = std::chrono::seconds(3);

struct specialKind {
  std::uint32_t skill;
  std::uint32_t flag;  // of the weapon's `can` stat
};
// The handler ignores a skill that isn't in this table. Each flag is a single bit that a weapon
// must carry to allow the special.
constexpr std::array<specialKind, 6> specialKinds{{{brawlSkill, 0x2000000},
                                                   {dimachSkill, 0x4000000},
                                                   {fastAttackSkill, 0x40000},
                                                   {burstSkill, 0x800},
                                                   {flingShotSkill, 0x1000},
                                                   {aimedShotSkill, 0x4000}}};

// These two measure their own distance and work without a weapon in hand, so the handler skips the
// weapon range and ammunition checks for them.
bool ownReach(std::uint32_t skill) { return skill == brawlSkill || skill == dimachSkill; }

// The first pair with the id wins. No weapon and no such pair both give 0, so the callers need no
// null check.
std::uint32_t firstWeaponStat(const Item* weapon, std::uint32_t stat) {
  if (!weapon) return 0;
  for (const ItemStat& s : weapon->Stats.Pairs) {
    if (s.ID == stat) return s.Value;
  }
  return 0;
}

bool allowsSpecial(const gameContent& content, const ownedItem& item, std::uint32_t flag) {
  return (static_cast<std::uint32_t>(templateStat(content, item, canStat)) & flag) != 0;
}

// The attacker's chance of a critical hit in percent: 3 plus its bonuses to stat 379.
std::int64_t specialCriticalChance(const server& zone, const character& attacker) {
  // Held between 0 and 100: bonuses of -10 in total give 0 and not -7.
  const statContent& t = *zone.statTables;
  return std::clamp<std::int64_t>(
      std::int64_t{equipmentBonus(t, attacker, criticalBonusStat)} + nanoBonus(t, attacker, criticalBonusStat) + 3, 0,
      100);
}

// Half the skill, from 1 to 500: a skill of 301 gives 150, 1 gives 1 and 1200 gives 500.
std::uint32_t specialQuality(const server& zone, const character& attacker, std::uint32_t skill) {
  const std::int32_t v = effectiveStat(*zone.statTables, attacker, skill).value / 2;
  return static_cast<std::uint32_t>(std::clamp(v, 1, 500));
}

// The hit of a built-in weapon family: its landing roll, then the critical
// and damage rolls (at most the target's health).
std::uint32_t builtInWeaponHit(const server& zone, const character& attacker, const character& target,
                               const Item& weapon) {
  // A miss ends here, before the critical and damage rolls are drawn.
  if (!itemAttackLands(zone, attacker, target, &weapon)) return 0;
  const bool critical = combatRollOf(zone, 100) < specialCriticalChance(zone, attacker);
  return std::min(itemDamage(zone, attacker, target, &weapon, critical), target.health);
}

std::optional<Item> builtInWeapon(const server& zone, std::uint32_t low, std::uint32_t high, std::uint32_t quality) {
  const gameContent& content = gameTables(zone);
  const Item* a = content.item(low);
  const Item* b = content.item(high);
  // Both ends of the family are needed to interpolate. The callers turn an empty result into a hit
  // of 0.
  if (!a || !b) return std::nullopt;
  return interpolateWeapon(*a, *b, quality);
}

// Looks at slot 6 alone. The pointer leads into the inventory's own list and is valid only while
// that list isn't rearranged.
const ownedItem* handWeapon(const gameContent& content, const character& c) {
  if (!c.inventory) return nullptr;
  for (const ownedItem& item : c.inventory->Items) {
    if (item.Slot == 6 && isWieldableWeapon(content, item)) return &item;
  }
  return nullptr;
}

}  // namespace

// The sums are in hundredths of a second and are rounded up to whole seconds. Without a weapon its
// stats count as 0, and the lower bound of each formula applies.
std::int64_t weaponSpecialLockSeconds(const server& zone, const character& attacker, const Item* weapon,
                                      std::uint32_t skill) {
  const std::int64_t v = effectiveStat(*zone.statTables, attacker, skill).value;
  const std::int64_t recharge = firstWeaponStat(weapon, 210);
  // At least 10 s: a recharge of 150 and a skill of 600 give 6000 - 1800 = 4200, so 42 s.
  if (skill == aimedShotSkill) return (std::max<std::int64_t>(40 * recharge - 3 * v, 1000) + 99) / 100;
  if (skill == burstSkill) {
    // At least 8 s: a recharge of 150, a stat 374 of 500 and a skill of 300 give 3000 + 500 - 1200
    // = 2300, so 23 s.
    return (std::max<std::int64_t>(20 * recharge + firstWeaponStat(weapon, 374) - 4 * v, 800) + 99) / 100;
  }
  // At least 1 s: a stat 294 of 150 and a skill of 600 give 2250 - 600 = 1650, rounded up to 17 s.
  return std::max<std::int64_t>(1, (15 * std::int64_t{firstWeaponStat(weapon, 294)} - v + 99) / 100);
}

// Returns whether the target is stunned, with the target as it would be after the hit. The live
// target isn't changed here; the caller saves the copy before using it.
std::pair<bool, character> prepareBrawl(server& zone, const character& attacker, const character& target,
                                        wallTime now) {
  const std::uint32_t quality = specialQuality(zone, attacker, brawlSkill);
  const auto weapon = builtInWeapon(zone, 70292, 70293, quality);
  const std::uint32_t damage = weapon ? builtInWeaponHit(zone, attacker, target, *weapon) : 0;
  character copy = prepareWeaponDamage(zone, attacker, target, damage, now);
  // The stun chance rises with the quality from 10 to 20 percent. Quality 250 gives 249 * 10 / 499
  // = 4.99, rounded to 5, so 15.
  std::uint32_t chance = 10;
  if (quality >= 500) {
    chance = 20;
  } else if (quality > 1) {
    chance = static_cast<std::uint32_t>((quality - 1) * 10.0 / 499 + 0.5) + 10;
  }
  // A target killed by the hit isn't stunned, and no stun roll is drawn for it. A miss can still
  // stun.
  const bool stunned = copy.health > 0 && combatRollOf(zone, 100) < chance;
  if (stunned) {
    // Leaves out a stun that is already running, so the new one replaces it with a full 3 s
    // instead of standing beside it.
    std::vector<activeNano> effects;
    for (const activeNano& n : copy.activeNanos) {
      if (n.program != stunProgram) effects.push_back(n);
    }
    effects.push_back(
        activeNano{.program = stunProgram, .caster = attacker.id, .remaining = stunTime, .expiresAt = now + stunTime});
    copy.activeNanos = std::move(effects);
    noteTraces(zone, copy);
    // Stops the target where it is. Either record may be absent, so both are tested.
    if (copy.motion) {
      copy.motion->moving = false;
      copy.running = false;
    }
    if (copy.movement) {
      copy.movement->velocity = {0, 0, 0};
      copy.movement->speed = 0;
    }
  }
  return {stunned, std::move(copy)};
}

// The order matters: checks first, then rolls on a copy, then the save, then the live change and
// the messages. Only a wrong length or a failed save comes back as an error.
error handleWeaponSpecial(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message) {
  if (message.size() != specialRequestLength) return errorf("invalid secondary special attack length");
  const std::shared_ptr<character> attackerHeld =
      actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!attackerHeld) return {};
  const std::uint32_t skill = getU32(message, 24);
  const auto kind = std::ranges::find(specialKinds, skill, &specialKind::skill);
  // The test against the table's end must stay before the first use of kind->flag below.
  if (getU32(message, 4) != characterIdentity || getU32(message, 16) != characterIdentity ||
      getU32(message, 8) != client->id || kind == specialKinds.end())
    return {};
  character& attacker = *attackerHeld;
  std::shared_ptr<character> targetHeld;
  if (auto found = zone.characters.find(getU32(message, 20)); found != zone.characters.end())
    targetHeld = found->second;
  const wallTime now = zone.clock->wallNow();

  if (!targetHeld || !targetHeld->npc || targetHeld->pet || !attackableNPC(zone, *targetHeld) ||
      !client->npcs.contains(targetHeld->id))
    return {};
  character& target = *targetHeld;
  if (target.health == 0 || target.playfield != attacker.playfield) return {};
  // Weapon specials use the normal combat range; the other two are measured further down with
  // their own reach.
  if (!ownReach(skill) && !combatInRange(zone, attacker, target, now)) return {};
  if (!combatVisible(zone, attacker, target, now) || attacker.sitting || ridesVehicle(attacker) || client->equipment ||
      now < client->reloadUntil)
    return {};
  // A lock that ends exactly now no longer blocks.
  if (auto lock = attacker.skillLocks.find(skill); lock != attacker.skillLocks.end() && lock->second > now) return {};
  const statContent& tables = *zone.statTables;
  // An aimed shot opens a fight: the attacker must be sneaking, neither side may be fighting and
  // the target may hold no threat. The target's perception may equal the attacker's concealment
  // but not exceed it.
  if (skill == aimedShotSkill) {
    const bool sneaking = attacker.movement && attacker.movement->components[0] == modeSneak;
    if (!sneaking || attacker.fighting != 0 || target.fighting != 0 || !target.threat.empty() ||
        combatSkill(zone, target, perceptionSkill) > effectiveStat(tables, attacker, concealmentSkill).value)
      return {};
  }
  const gameContent& content = gameTables(zone);
  const ownedItem* weapon = handWeapon(content, attacker);
  if (ownReach(skill)) {
    // Bare hands are allowed here, but a wieldable weapon in slot 6 or 8 must carry the special's
    // flag, and one that lacks it is enough to refuse.
    if (attacker.inventory) {
      for (const ownedItem& item : attacker.inventory->Items) {
        if ((item.Slot == 6 || item.Slot == 8) && isWieldableWeapon(content, item) &&
            !allowsSpecial(content, item, kind->flag))
          return {};
      }
    }
    const vec3 a = currentPosition(zone, attacker, now);
    const vec3 b = currentPosition(zone, target, now);
    const double dx = double{a[0]} - b[0], dy = double{a[1]} - b[1], dz = double{a[2]} - b[2];
    // 3 for a brawl and 10 for the other, plus both bodies: with extents of 0.5 each, a brawl
    // reaches 4, compared as 16 with the squared distance.
    const double reach =
        (skill == brawlSkill ? 3.0 : 10.0) + physicalExtent(zone, attacker) + physicalExtent(zone, target);
    if (dx * dx + dy * dy + dz * dz > reach * reach) return {};
  } else {
    if (!weapon || !allowsSpecial(content, *weapon, kind->flag)) return {};
    // A fast attack uses no ammunition, so an empty weapon doesn't stop it.
    if (skill != fastAttackSkill && usesAmmo(content, *weapon) && weapon->Ammo == 0) return {};
  }

  const auto attackRecord = attackWeapon(zone, attacker);
  // Points into attackRecord, which therefore has to live as long as the pointer is used.
  const Item* record = attackRecord ? &*attackRecord : nullptr;
  // The base in seconds: 15 for a brawl, 1800 for dimach and a value from weapon and skill for the
  // rest.
  std::int64_t baseLock = 15;
  if (skill == dimachSkill) {
    baseLock = 1800;
  } else if (skill != brawlSkill) {
    baseLock = weaponSpecialLockSeconds(zone, attacker, record, skill);
  }

  bool stunned = false;
  std::uint32_t damage = 0;
  character copy;
  if (skill == brawlSkill) {
    auto [stun, brawled] = prepareBrawl(zone, attacker, target, now);
    stunned = stun;
    copy = std::move(brawled);
    // The brawl returns no damage figure, so it is read from the health lost: 100 before and 88
    // after is 12.
    damage = target.health - copy.health;
  } else {
    if (skill == dimachSkill) {
      const auto fist = builtInWeapon(zone, 42033, 42032, specialQuality(zone, attacker, dimachSkill));
      damage = fist ? builtInWeaponHit(zone, attacker, target, *fist) : 0;
    } else if (skill == aimedShotSkill) {
      const bool critical = combatRollOf(zone, 100) < specialCriticalChance(zone, attacker);
      // The bound is a hundredth of the skill and at least 1, so a low skill still has a valid
      // roll. The damage is multiplied by the roll plus 1: a base of 40 and a roll of 2 give 120.
      const auto m = combatRollOf(
          zone, static_cast<std::uint32_t>(std::max(1, effectiveStat(tables, attacker, aimedShotSkill).value / 100)));
      // The function passed in answers bound - 1 in place of a random roll, so a bound of 20 gives
      // 19.
      const std::uint32_t base =
          itemDamage(zone, attacker, target, record, critical, [](std::uint32_t bound) { return bound - 1; });
      const std::uint32_t multiplied = base * (m + 1);  // a 32-bit product
      // Limited by the target's health and by 10000, whichever is lower.
      damage = std::min({multiplied, target.health, std::uint32_t{10000}});
    } else if (skill == burstSkill) {
      std::uint64_t sum = 0;
      // Three separate hits without criticals. They are added in 64 bits and limited to the
      // target's health only as a sum.
      for (int i = 0; i < 3; ++i) sum += itemDamage(zone, attacker, target, record, false);
      damage = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, target.health));
    } else {
      damage = weaponHit(zone, attacker, target).first;
    }
    copy = prepareWeaponDamage(zone, attacker, target, damage, now);
  }

  // The stored end uses the seconds after the attacker's bonuses, while the client is told the
  // base seconds below.
  const wallTime lockEnd =
      now + std::chrono::seconds(skillLockSeconds(zone, attacker, static_cast<std::int32_t>(baseLock)));
  // Until this succeeds the live target is unchanged, so a failed save can simply return.
  auto award = saveSpecialAttack(zone, attacker, copy, skill, lockEnd, now);
  if (!award) return award.error();
  // The state before the hit is needed by the follow-ups below, after the live target has been
  // overwritten.
  const character before = target;
  target = std::move(copy);

  combatOutbox outbox;
  leaveSneak(zone, attacker, now, outbox);
  // The attacker wasn't fighting before an aimed shot, so a surviving target starts the fight
  // here. This comes before the comparison below, which looks at the attacker's current target.
  if (skill == aimedShotSkill && target.health > 0) startAttack(zone, attacker, target, now, outbox);
  if (attacker.fighting == target.id) {
    // Repeats the last 12 bytes of the request: the target's identity and id, and the skill.
    queueCombat(zone, outbox, attacker, target,
                {messagePacket(weaponSpecialMessage, characterIdentity, attacker.id, message.subspan(16, 12))});
  }
  std::uint32_t ammunition = noAmmunition;
  // Brawl, dimach and fast attack report no ammunition, as does a weapon that doesn't use any.
  if (!ownReach(skill) && skill != fastAttackSkill && weapon && usesAmmo(content, *weapon)) ammunition = weapon->Ammo;
  std::array<std::uint8_t, 28> result{};
  // Seven words for 28 bytes. The first tells a special with its own reach (0) from a weapon one
  // (6), and the last is 4 when the target died.
  const std::array<std::uint32_t, 7> words{
      ownReach(skill) ? 0u : 6u, damage, ammunition, characterIdentity, target.id, skill, target.health == 0 ? 4u : 0u};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(result, 4 * i, words[i]);
  queueCombat(zone, outbox, attacker, target,
              {messagePacket(weaponSpecialResultMessage, characterIdentity, attacker.id, result)});
  queuePacket(outbox, client, sharePacket(skillLockPacket(attacker.id, skill, static_cast<std::uint32_t>(baseLock))));
  // A stunned target has survived the hit, since prepareBrawl rolls no stun for a dead one.
  if (stunned) {
    std::array<std::uint8_t, 20> stun{};
    const std::array<std::uint32_t, 5> stunWords{177, nanoProgramIdentity, stunProgram, attacker.id, 300};
    for (std::size_t i = 0; i < stunWords.size(); ++i) putU32(stun, 4 * i, stunWords[i]);
    queueCombat(zone, outbox, target, target,
                {messagePacket(characterActionMessage, characterIdentity, target.id, stun)});
    finishResourceChange(zone, target, now, before, outbox);
  }
  finishDamageEffects(zone, attacker, target, now, outbox, before);
  // The outer value is the saved result; the inner one is empty when the attack brought no award.
  if (*award) applyExperienceAward(zone, **award, now, outbox);
  sendCombatUpdates(zone, outbox);
  return {};
}

}  // namespace qv
