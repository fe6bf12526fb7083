/*
 * Works out what an attack does to its victim and carries the result into the live zone. The hit
 * test and the damage roll both build on weaponRating, and the damage then goes to applyDamage or
 * applyWeaponDamage. These prepare the victim's next value on a copy, store it when the outcome
 * calls for it, and install it over the live victim after that, so a failed write leaves the
 * victim as it was. finishDamageEffects must follow with the value from before the hit, because it
 * finds the ended effects, and through characterDeath the lost experience, by comparing the two.
 */
#include "combat/damage.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/damage_outcome.hpp"
#include "combat/fights.hpp"
#include "combat/nano_control.hpp"
#include "combat/nano_effects.hpp"
#include "combat/threat.hpp"
#include "database/item_records.hpp"
#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_motion.hpp"
#include "npc_rules/pets.hpp"
#include "npc_rules/corpses.hpp"
#include "npc_rules/respawn.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "teams/teams.hpp"
#include "session/player_death.hpp"
#include "world/character_stats.hpp"
#include "combat/combat_packets.hpp"
#include "item_rules/item_packets.hpp"
#include "item_rules/reclaim.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace qv {

namespace {

constexpr std::uint32_t ammoWeaponSlot = 6;

std::shared_ptr<character> characterOf(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second;
}

// The first matching pair wins, and an absent stat reads as 0.
std::uint32_t firstStat(const Item& record, std::uint32_t stat) {
  for (const ItemStat& s : record.Stats.Pairs) {
    if (s.ID == stat) return s.Value;
  }
  return 0;
}

// The numbers do not run in step with the types: 94 gives 282, but 95 gives 311 and 96 gives 317.
// itemDamage has already reduced the type to 90 to 97 or 168, so the default stands for 168 alone.
std::uint32_t damageBonusStat(std::uint32_t type) {
  switch (type) {
    case 90:
      return 278;
    case 91:
      return 279;
    case 92:
      return 280;
    case 93:
      return 281;
    case 94:
      return 282;
    case 95:
      return 311;
    case 96:
      return 317;
    case 97:
      return 316;
    default:
      return 315;  // 168
  }
}

// A team is credited as a whole: members dealing 30 and 20 share one entry of 50. Team id 0 counts
// as no team.
damageContributor contributorOf(const character& player) {
  if (player.team && player.team->id != 0) return {0, player.team->id};
  return {player.id, 0};
}

// The weapon in slot 6 that spends a round per swing (its index), if any.
std::optional<std::size_t> ammoWeapon(const server& zone, const character& c) {
  if (!c.inventory) return std::nullopt;
  const gameContent& content = gameTables(zone);
  const auto& items = c.inventory->Items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Slot == ammoWeaponSlot && usesAmmo(content, items[i])) return i;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> effectEndedPacket(std::uint32_t id, const activeNano& effect) {
  std::array<std::uint8_t, 20> body{};
  const std::array<std::uint32_t, 5> words{65, 0, 0, effect.caster, effect.program};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

bool hasDeathAnimation(const server& zone, const character& c) {
  const gameContent& content = gameTables(zone);
  auto m = content.MonstersByData.find(c.monsterData);
  return m != content.MonstersByData.end() && m->second && !m->second->DeathAnimations.empty();
}

// Puts the prepared value in place of the live one, handing the old value to
// `replaced` when asked (a caller that shows the change needs it).
void install(character& live, character next, character* replaced) {
  if (replaced) {
    *replaced = std::exchange(live, std::move(next));
  } else {
    live = std::move(next);
  }
}

bool hasProgram(const std::vector<activeNano>& effects, std::uint32_t program) {
  return std::any_of(effects.begin(), effects.end(), [&](const activeNano& n) { return n.program == program; });
}

}  // namespace

// Each skill share is cut to a whole number before it is added: 300 at 60 percent and 155 at 40
// percent give 180 + 62 = 242. The product is taken in 64 bits so that a large skill cannot
// overflow it.
std::int32_t weaponRating(const server& zone, const character& c, const Item* weapon, std::uint32_t kind) {
  std::int32_t total = 0;
  if (weapon) {
    for (const ItemSection& section : weapon->Sections) {
      if (section.Type != 4 || section.Subtype != 4 || !section.Entries) continue;
      for (const ItemEntry& entry : *section.Entries) {
        if (!entry.Type || *entry.Type != kind || !entry.Stats) continue;
        for (const statPair& pair : *entry.Stats) {
          total += static_cast<std::int32_t>(static_cast<std::int64_t>(combatSkill(zone, c, pair[0])) *
                                             static_cast<std::int32_t>(pair[1]) / 100);
        }
      }
    }
  } else {
    total = combatSkill(zone, c, kind == 13 ? 155 : 100);
  }
  // A rating of zero or less is returned without bonuses, so equipment and nanos cannot lift a
  // character that has no skill for the weapon.
  if (total < 1) return total;
  const std::uint32_t bonus = kind == 12 ? 276 : 277;
  const statContent& t = *zone.statTables;
  return total + equipmentBonus(t, c, bonus) + nanoBonus(t, c, bonus);
}

bool itemAttackLands(const server& zone, const character& attacker, const character& target, const Item* weapon) {
  const std::int32_t a = weaponRating(zone, attacker, weapon, 12);
  // The defence is read from the attacker's weapon: its kind 13 entries name the skills the target
  // defends with. A negative defence counts as 0, which keeps the ratio below at 1 or less.
  const std::int32_t d = std::max(0, weaponRating(zone, target, weapon, 13));
  const statContent& t = *zone.statTables;
  // A higher value on the target makes it easier to hit. With equal positive ratings the chance is
  // 0.7883 at 0, 0.9460 at 100 and 0.6306 at -100.
  std::int64_t adjustment = std::int64_t{equipmentBonus(t, target, 51)} + nanoBonus(t, target, 51) +
                            (target.npc && target.combatProfile ? target.combatProfile->AggDef : target.aggDef);
  adjustment = std::clamp<std::int64_t>(adjustment, -100, 100);
  double chance = 0;
  // An attack rating of zero or less leaves the chance at 0, so no roll lands. The guard also
  // keeps a 0 / 0 and a negative base out of the power.
  if (a > 0) {
    chance = std::min(1.0, (3.75 + 0.0075 * static_cast<double>(adjustment)) *
                               std::pow(static_cast<double>(a) / (static_cast<double>(d) + a), 2.25));
  }
  const std::uint32_t roll = combatRollOf(zone, 10000);
  // The chance becomes a count out of 10000: 0.7883 lets the rolls 0 to 7882 land.
  return roll < static_cast<std::uint32_t>(std::trunc(chance * 10000));
}

bool weaponLands(const server& zone, const character& attacker, const character& target) {
  const auto weapon = attackWeapon(zone, attacker);
  return itemAttackLands(zone, attacker, target, weapon ? &*weapon : nullptr);
}

std::pair<std::uint32_t, bool> weaponHit(const server& zone, const character& attacker, const character& target) {
  const statContent& t = *zone.statTables;
  // Three percent is the base. A bonus of 5 makes rolls 0 to 7 critical, and a bonus of -3 or
  // lower rules criticals out.
  const std::int64_t chance = std::clamp<std::int64_t>(
      std::int64_t{equipmentBonus(t, attacker, 379)} + nanoBonus(t, attacker, 379) + 3, 0, 100);
  const bool critical = combatRollOf(zone, 100) < chance;
  const auto weapon = attackWeapon(zone, attacker);
  const std::uint32_t damage = itemDamage(zone, attacker, target, weapon ? &*weapon : nullptr, critical);
  return {std::min(damage, target.health), critical};
}

std::uint32_t itemDamage(const server& zone, const character& attacker, const character& target, const Item* weapon,
                         bool critical) {
  return itemDamage(zone, attacker, target, weapon, critical,
                    [&zone](std::uint32_t bound) { return combatRollOf(zone, bound); });
}

// Works in a fixed order: critical bonus, over-equipping, rating, roll, resistance, flat bonus.
// For a player with range 20 to 60, tier 1 and rating 200, the tier leaves 15 to 45 and the rating
// makes it 22 to 67. With a critical bonus of 30 the range starts as 50 to 90, and the critical
// deals 102. Neither the tier nor the rating touches an NPC attacker's range.
std::uint32_t itemDamage(const server& zone, const character& attacker, const character& target, const Item* weapon,
                         bool critical, const std::function<std::uint32_t(std::uint32_t)>& roll) {
  std::int64_t low = attacker.npc ? 5 : 3, high = 5, bonus = attacker.npc ? 0 : 3;
  std::uint32_t type = 91;
  if (weapon) {
    low = firstStat(*weapon, 286);
    high = firstStat(*weapon, 285);
    bonus = firstStat(*weapon, 284);
    for (const ItemStat& s : weapon->Stats.Pairs) {
      // Unlike firstStat, the last matching pair wins here, and a weapon without one keeps 91.
      if (s.ID == 436) type = s.Value;
    }
    // The type serves as the target's resistance stat and picks the attacker's bonus stat, so a
    // value outside the known set is replaced before either lookup.
    if ((type < 90 || type > 97) && type != 168) type = 90;
  }
  if (critical) {
    low += bonus;
    high += bonus;
  }
  if (!attacker.npc) {
    const std::int64_t rating = weaponRating(zone, attacker, weapon, 12);
    if (weapon) {
      const std::int64_t tier = weaponOverequippingTier(zone, attacker, *weapon);
      low -= low * tier / 4;
      high -= high * tier / 4;
    }
    low += rating * low / 400;
    high += rating * high / 400;
  }
  // A rating far below zero would take the range under nothing, and a range
  // whose ends cross has no width: both stop at the low end.
  low = std::max<std::int64_t>(low, 0);
  high = std::max(high, low);
  // A critical takes the top of the range and draws nothing from `roll`. Otherwise both ends can
  // come up, and the bound is at least 1 because high is not below low.
  std::int64_t damage = critical ? high : low + roll(static_cast<std::uint32_t>(high - low + 1));
  const statContent& t = *zone.statTables;
  std::int64_t resistance = std::int64_t{equipmentBonus(t, target, type)} + nanoBonus(t, target, type);
  if (resistance < 1) resistance = 0;
  // Ten points of resistance take off one point of damage, but not past the low end: with low 22
  // and a roll of 40, resistance 100 leaves 30 and 250 leaves 22.
  damage -= std::min(resistance / 10, damage - low);
  const std::uint32_t bonusStat = damageBonusStat(type);
  // Added after the resistance, so the target does not reduce it. A negative bonus can go below
  // the low end, and the clamp then stops at 0.
  damage += std::int64_t{equipmentBonus(t, attacker, bonusStat)} + nanoBonus(t, attacker, bonusStat);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(damage, 0, UINT32_MAX));
}

character prepareDamage(server& zone, const character& attacker, const character& victim, std::uint32_t damage,
                        wallTime now) {
  character next = victim;
  // Capping first keeps the unsigned subtraction from wrapping and credits attackers with health
  // really taken, not with overkill.
  damage = std::min(damage, next.health);
  next.health -= damage;
  // The ended effects can be read from the victim's earlier value afterwards, which is why
  // characterDeath takes `before`.
  if (next.health == 0) next.activeNanos.clear();
  if (!next.npc && next.health == 0) {
    const gameContent& content = gameTables(zone);
    if (next.level >= 20) {
      const auto below =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(experienceBelow(content, next.level), UINT32_MAX));
      // Experience is counted within the level, the insured amount as a total: 5000 insured with
      // 4200 below the level leaves 800. An insured total that does not reach the level leaves 0.
      // Below level 20 nothing is lost.
      next.experience = next.insuredExperience > below ? next.insuredExperience - below : 0;
    }
    // Nano held in reserve returns to the pool up to the maximum: 300 plus 150 reserved with a
    // maximum of 400 gives 400.
    const std::uint64_t refunded = std::uint64_t{next.nano} + next.nanoReserved;
    next.nano = static_cast<std::uint32_t>(std::min<std::uint64_t>(maximumNano(*zone.statTables, next), refunded));
    next.nanoReserved = 0;
    collectReclaim(zone, next, now);
  }
  // The pet's owner takes the credit for what its pet dealt.
  std::shared_ptr<character> owner;
  const character* credited = &attacker;
  if (attacker.pet) {
    owner = characterOf(zone, attacker.pet->owner);
    // Null when the owner is not in the zone, and the hit then earns neither threat nor credit.
    credited = owner.get();
  }
  if (next.npc && !next.pet && credited && !credited->npc && damage > 0) {
    // Threat goes to the attacker itself, so a pet draws the NPC to it while its owner or the
    // owner's team gets the credit below.
    next.threat[attacker.id] += damage;
    noteThreat(zone, next);
    const damageContributor key = contributorOf(*credited);
    const std::uint32_t total = next.damageContributors[key] += damage;
    const auto lead = next.damageContributors.find(next.leadingContributor);
    // The comparison is strict, so a tie keeps the earlier leader: against a lead of 50, a rival
    // takes over at 51.
    if ((lead == next.damageContributors.end() ? 0 : lead->second) < total) next.leadingContributor = key;
    noteTraces(zone, next);
  }
  if (next.health == 0) next.threat.clear();
  if (next.npc && !next.pet && next.health == 0 && hasDeathAnimation(zone, next)) {
    if (!next.corpse) next.corpse = box<npcCorpse>::of();
    // Rights to the corpse go to whoever led in damage, either a player or a team, with the other
    // field 0.
    next.corpse->looter = next.leadingContributor.player;
    next.corpse->team = next.leadingContributor.team;
    next.damageContributors.clear();
    const gameContent& content = gameTables(zone);
    // The profile's own time comes first, then 180 s for an NPC with a loot table. With neither,
    // the expiry is not set here, and characterDeath lists the corpse for expiry just when it has
    // one.
    if (next.combatProfile && next.combatProfile->CorpseSeconds != 0) {
      next.corpse->expiresAt = now + std::chrono::seconds(next.combatProfile->CorpseSeconds);
    } else if (content.lootTable(next.npcDefinitionID)) {
      next.corpse->expiresAt = now + std::chrono::seconds(180);
    }
    placeCorpse(zone, next);
  }
  return next;
}

character prepareWeaponDamage(server& zone, const character& attacker, const character& target, std::uint32_t damage,
                              wallTime now) {
  character next = prepareDamage(zone, attacker, target, damage, now);
  if (damage != 0) breakNanos(zone, next, breakByWeapon);
  // A player whose root the hit broke may move again.
  updateMovementPermission(movementTablesOf(zone), next, target, now);
  return next;
}

result<std::shared_ptr<experienceAward>> applyDamage(server& zone, const character& attacker, character& target,
                                                     std::uint32_t damage, wallTime now, character* replaced) {
  character next = prepareWeaponDamage(zone, attacker, target, damage, now);
  std::shared_ptr<experienceAward> award;
  // Plain health loss stays in memory. A death or a changed number of effects, which is how a
  // broken one shows, must be stored before the live target changes, and the award comes from that
  // same write.
  if (next.health == 0 || next.activeNanos.size() != target.activeNanos.size()) {
    auto saved = saveDamageOutcome(zone, next, now);
    if (!saved) return fail(saved.error());
    award = std::move(*saved);
  }
  install(target, std::move(next), replaced);
  return award;
}

result<damageResult> applyWeaponDamage(server& zone, character& attacker, character& target, std::uint32_t damage,
                                       wallTime now, character* replaced) {
  const auto index = ammoWeapon(zone, attacker);
  if (!index) {
    auto award = applyDamage(zone, attacker, target, damage, now, replaced);
    if (!award) return fail(award.error());
    return damageResult{true, std::move(*award)};
  }
  // A copy, so the live weapon keeps its round if the write fails.
  ownedItem weapon = attacker.inventory->Items[*index];
  // An empty weapon is not an error: the result says not applied, and the target is left alone.
  if (weapon.Ammo == 0) return damageResult{};
  weapon.Ammo -= 1;
  character next = prepareWeaponDamage(zone, attacker, target, damage, now);
  // The spent round and the victim's outcome go in one batch, so neither is stored without the
  // other.
  auto award = saveRangedHit(zone, weapon, next, now);
  if (!award) return fail(award.error());
  attacker.inventory->Items[*index] = weapon;
  install(target, std::move(next), replaced);
  return damageResult{true, std::move(*award)};
}

void characterDeath(server& zone, character& victim, wallTime now, combatOutbox& outbox, const character& before) {
  std::shared_ptr<character> self = characterOf(zone, victim.id);
  if (!victim.npc) {
    endPlayerViews(zone, victim, outbox);
    // Taken from `before`, which still has the movement from before the hit. The reset below would
    // otherwise lose how far the player had come.
    victim.position = currentPosition(zone, before, now);
    victim.followTarget = 0;
    victim.movement = box<playerMovement>::of();
  }
  cancelCombat(zone, victim.id, outbox);
  if (victim.motion) {
    cancelNPCRoute(zone, victim);
    pauseNPCMotion(zone, victim, outbox);
    victim.motion->returning = false;
  }
  queueCombat(zone, outbox, victim, victim, {deathPacket(victim)});
  if (!victim.npc && victim.experience != before.experience) {
    auto client = zone.clients.find(victim.id);
    if (client != zone.clients.end() && client->second && client->second->ready && !client->second->loading) {
      const gameContent& content = gameTables(zone);
      // The client is sent the total, so the experience below the level is added back to what the
      // character keeps.
      const std::uint64_t total = experienceBelow(content, victim.level) + victim.experience;
      queuePacket(
          outbox, client->second,
          sharePacket(characterStatPacket(victim.id, experienceStat,
                                          static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)))));
    }
  }
  // The victim's own list was emptied when its death was prepared, so the ended effects come from
  // `before`.
  for (const activeNano& effect : before.activeNanos) {
    queueCombat(zone, outbox, victim, victim, {effectEndedPacket(victim.id, effect)});
  }
  if (!victim.npc && !before.activeNanos.empty()) {
    character old = before;
    // Gives both values the same position, so the resource comparison sees no move between them.
    old.position = victim.position;
    finishResourceChange(zone, victim, old, outbox);
  }
  if (victim.npc && hasDeathAnimation(zone, victim)) {
    // The list holds a shared pointer to the zone's own entry, so a victim that is not in the zone
    // is not listed. The respawn list below follows the same rule.
    if (victim.corpse && victim.corpse->expiresAt != wallTime{} && self) zone.corpseExpiry.push_back(self);
    gameMessages shown;
    // If the position has changed since the hit, the removal goes out ahead of the corpse.
    if (victim.position != before.position)
      shown.push_back(messagePacket(removalMessage, characterIdentity, victim.id));
    if (auto corpse = corpsePacket(zone, victim); !corpse.empty()) shown.push_back(std::move(corpse));
    queueCombat(zone, outbox, victim, victim, std::move(shown));
  }
  const wallTime respawn = npcRespawnAt(zone, victim, now);
  if (victim.npc && respawn != wallTime{} && self) zone.npcRespawns.push_back(npcRespawn{self, respawn});
}

void finishDamageEffects(server& zone, const character& attacker, character& victim, wallTime now, combatOutbox& outbox,
                         const character& before) {
  if (victim.pet && victim.health == 0) {
    // A dead pet stops here: it does not pass through characterDeath and gets neither a corpse nor
    // a respawn entry.
    removePet(zone, victim, now, outbox);
    return;
  }
  if (victim.health > 0) {
    for (const activeNano& effect : before.activeNanos) {
      if (!hasProgram(victim.activeNanos, effect.program))
        queueCombat(zone, outbox, victim, victim, {effectEndedPacket(victim.id, effect)});
    }
    if (victim.npc && !victim.pet && (!attacker.npc || attacker.pet)) {
      // Enters the attacker with 0 threat if it is new, so a hit that did no damage still counts
      // as an attack. An existing amount is kept.
      victim.threat.try_emplace(attacker.id, 0);
      noteThreat(zone, victim);
      selectNPCTarget(zone, victim, now, outbox);
    }
    return;
  }
  characterDeath(zone, victim, now, outbox, before);
}

// Reads the state after the hit: build it once the target holds its new health, since the 4 marks
// a target at 0, and once the round is spent, since the ammo sent is what remains. All bits set
// stands for a weapon without ammo. A hit carries seven words and a miss six.
std::vector<std::uint8_t> weaponResultPacket(const server& zone, const character& attacker, const character& target,
                                             std::uint32_t damage, std::uint32_t kind) {
  std::uint32_t ammo = 0xFFFFFFFF;
  if (const auto index = ammoWeapon(zone, attacker)) ammo = attacker.inventory->Items[*index].Ammo;
  const std::uint32_t weaponFlag = !attacker.npc && attackWeapon(zone, attacker).has_value() ? 6 : 0;
  std::vector<std::uint32_t> words;
  std::uint32_t type = weaponHitMessage;
  if (kind == missResult) {
    type = weaponMissMessage;
    words = {ammo, weaponFlag, characterIdentity, attacker.id, characterIdentity, target.id};
  } else {
    words = {damage, ammo, weaponFlag, characterIdentity, target.id, target.health == 0 ? 4u : 0u, kind};
  }
  std::vector<std::uint8_t> body(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(type, characterIdentity, attacker.id, body);
}

}  // namespace qv
