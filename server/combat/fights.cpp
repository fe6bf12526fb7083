/*
 * Runs the auto-attack loop over zone.fighting, the map of characters that have a target.
 * startAttack sets a character's target and first swing time and enters it in the map,
 * advanceCombat walks the map at each step and swings for those whose nextAttack has passed, and
 * stopAttack clears the target and takes the entry out. The fighting id and the map entry have to
 * change together, because the step finds fighters through the map alone. rechargeUntil outlives a
 * fight, so stopping and starting again does not skip a recharge. Packets collect in the caller's
 * outbox; only advanceCombat owns one and sends it itself.
 */
#include "combat/fights.hpp"
#include "protocol/message_types.hpp"

#include "combat/damage.hpp"
#include "combat/nano_casts.hpp"
#include "combat/combat_skills.hpp"
#include "combat/nano_effects.hpp"
#include "combat/threat.hpp"
#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/sneaking.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_motion.hpp"
#include "protocol/combat_packets.hpp"
#include "protocol/message_packet.hpp"
#include "task/log.hpp"
#include "world/character_stats.hpp"
#include "world/npc_activity.hpp"
#include "world/presence.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <vector>

namespace qv {

namespace {

// Compared with the first movement component in startAttack, to tell whether a player has to stand
// up before fighting.
constexpr std::uint32_t sitMode = 8;

std::vector<std::uint8_t> fightStopPacket(std::uint32_t id) {
  static constexpr std::array<std::uint8_t, 4> ended{0, 0, 0, 1};
  return messagePacket(stopAttackMessage, characterIdentity, id, ended);
}

std::shared_ptr<character> fightCharacter(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second;
}

// The first value of a stat in an item record, if any.
std::optional<std::uint32_t> weaponStat(const Item& record, std::uint32_t stat) {
  // Returns at the first match, where lastStat keeps the last. The two differ on a record that
  // lists a stat twice, so they are not interchangeable: NPC delays read stat 440 through this
  // one, player delays through lastStat.
  for (const ItemStat& s : record.Stats.Pairs) {
    if (s.ID == stat) return s.Value;
  }
  return std::nullopt;
}
std::optional<std::uint32_t> lastStat(const Item& record, std::uint32_t stat) {
  std::optional<std::uint32_t> last;
  for (const ItemStat& s : record.Stats.Pairs) {
    if (s.ID == stat) last = s.Value;
  }
  return last;
}

// One delay in hundredths of a second: base + 75 less the initiative's part,
// rounded to single precision, less the adjustment; never below 1 s.
std::chrono::milliseconds delayOf(std::uint32_t base, double factor, double x, std::int32_t adjustment) {
  const std::uint32_t sum = base + 75;  // taken as an unsigned 32-bit number
  // Rounding to float before truncating matters: the factors are single-precision thirds, slightly
  // too large. With base 125 and x 150 the attack part gives 200 - 50.0000015, which rounds back
  // to 150 and yields 1500 ms; truncating the double directly would yield 1490 ms.
  const float rounded = static_cast<float>(static_cast<double>(sum) - factor * x);
  // A positive adjustment shortens the delay, one hundredth of a second per point, and a negative
  // one lengthens it. The signed 64-bit value can go below zero here and is then raised to 100 by
  // the next step.
  auto value = static_cast<std::int64_t>(std::trunc(static_cast<double>(rounded) - adjustment));
  if (value <= 100) value = 100;
  return std::chrono::milliseconds(value * 10);
}

// An armed player uses the skill the weapon names in stat 440, or 119 when the stat is missing or
// zero. An unarmed one uses skill 120 on top of its base physical initiative.
std::int32_t playerInitiative(const server& zone, const character& c, const Item* weapon) {
  if (weapon) {
    const std::uint32_t stat = lastStat(*weapon, 440).value_or(0);
    return combatSkill(zone, c, stat != 0 ? stat : 119);
  }
  const statContent& t = *zone.statTables;
  return effectiveSkill(t, c, 120, baseStats(t, c).Speed.PhysicalInitiative, {0, 10, 0, 10, 60, 20});
}

// Ends every fight in `ids` order; the table may change meanwhile.
void stopAll(server& zone, const std::vector<std::shared_ptr<character>>& fighters, combatOutbox& outbox) {
  for (const auto& f : fighters) stopAttack(zone, *f, outbox);
}

}  // namespace

std::optional<Item> attackWeapon(const server& zone, const character& c) { return attackWeapon(*zone.statTables, c); }

// Template and quality must match as a pair, so either template at another quality does not count.
// The result forbids attacking in handleCombat and replaces the height in physicalExtent.
bool ridesVehicle(const character& c) {
  if (!c.inventory) return false;
  for (const ownedItem& item : c.inventory->Items) {
    if (item.Slot != 1 || item.Type != gearIdentity) continue;
    if ((item.Template == 117294 && item.Quality == 15) || (item.Template == 117322 && item.Quality == 30)) return true;
  }
  return false;
}

bool attackableNPC(const server& zone, const character& c) {
  if (!c.npc || c.pet) return false;
  if (appearanceBreed(c.appearance) == 6) return true;
  // A profile with no groups is not enough by itself; such an NPC still has to pass the loot table
  // test below.
  if (c.combatProfile && !c.combatProfile->Groups.empty()) return true;
  return gameTables(zone).lootTable(c.npcDefinitionID) != nullptr;
}

vec3 currentPosition(const server& zone, const character& c, wallTime now) {
  if (c.npc || c.followTarget != 0) return c.position;
  const movementTables tables = movementTablesOf(zone);
  // A player standing still is where it stands: no copy of the character
  // (inventory, tables, strings) per look.
  if (advanceStampsOnly(tables, c)) return c.position;
  // Movement is advanced on a copy, so looking at a position never changes the character, which is
  // const here.
  character copy = c;
  advanceMovement(tables, copy, now);
  return copy.position;
}

void startAttack(server& zone, character& attacker, character& target, wallTime now, combatOutbox& outbox) {
  // Both leave sneaking before the same-target test, so a repeated request still uncovers them
  // although it changes nothing else, the swing timer included.
  leaveSneak(zone, attacker, now, outbox);
  leaveSneak(zone, target, now, outbox);
  if (attacker.fighting == target.id) return;
  // An NPC drops its route and any walk home, so that neither carries it away from the new fight.
  if (attacker.motion) {
    cancelNPCRoute(zone, attacker);
    pauseNPCMotion(zone, attacker, outbox);
    attacker.motion->returning = false;
  }
  if (!attacker.npc) {
    const movementTables tables = movementTablesOf(zone);
    playerMovement& m = movementOf(attacker);
    prepare(tables, m, attacker, now);
    // A sitting player is stood up, after prepare has brought its movement state up to now.
    if (m.components[0] == sitMode) action(tables, attacker, standUpAction);
  }
  combatPresence(zone, attacker, target.id);
  attacker.fighting = target.id;
  // The first swing waits for the latest of now, the end of the last recharge and the end of a
  // running cast's hold on the weapon, and then for the attack delay. With 0.4 s of recharge left
  // and a 1.5 s delay it falls 1.9 s from now; changing targets therefore restarts the attack
  // delay.
  wallTime start = std::max(now, attacker.rechargeUntil);
  if (auto client = zone.clients.find(attacker.id);
      client != zone.clients.end() && client->second && client->second->nanoCast)
    start = std::max(start, client->second->nanoCast->weaponResumeAt);
  attacker.nextAttack = start + attackDelays(zone, attacker).first;
  if (auto self = fightCharacter(zone, attacker.id)) zone.fighting[attacker.id] = self;
  queueCombat(zone, outbox, attacker, target, {attackPacket(attacker.id, target.id)});
}

void stopAttack(server& zone, character& c, combatOutbox& outbox) {
  // A character without a target may still have an entry in the map. It is removed quietly, with
  // no stop packet.
  if (c.fighting == 0) {
    zone.fighting.erase(c.id);
    return;
  }
  combatPresence(zone, c, 0);
  c.fighting = 0;
  c.nextAttack = {};
  zone.fighting.erase(c.id);
  queueCombat(zone, outbox, c, c, {fightStopPacket(c.id)});
  // Only an NPC with both motion and a combat profile is sent home, and only when alive and not
  // exactly on its home point. startAttack clears the flag again.
  if (c.motion && c.combatProfile) {
    cancelNPCRoute(zone, c);
    pauseNPCMotion(zone, c, outbox);
    const auto& home = c.motion->home;
    c.motion->returning =
        c.health > 0 && (c.position[0] != home[0] || c.position[1] != home[1] || c.position[2] != home[2]);
  }
}

void cancelCombat(server& zone, std::uint32_t id, combatOutbox& outbox) {
  const wallTime now = zone.clock->wallNow();
  // In id order, as a walk of every character finds them.
  std::vector<std::shared_ptr<character>> threatened;
  // This walk also prunes holders whose threat table has become empty. Affected characters are
  // gathered first and changed afterwards, so the set is not altered by the target selection while
  // it is being walked.
  for (auto it = zone.threatHolders.begin(); it != zone.threatHolders.end();) {
    const auto c = zone.characters.find(*it);
    if (c != zone.characters.end() && c->second && c->second->threat.empty()) {
      it = zone.threatHolders.erase(it);
      continue;
    }
    if (c != zone.characters.end() && c->second && c->second->threat.contains(id)) threatened.push_back(c->second);
    ++it;
  }
#ifndef NDEBUG
  // Every table that holds the character was noted.
  std::vector<std::shared_ptr<character>> walked;
  for (const auto& [other, c] : zone.characters) {
    if (c && c->threat.contains(id)) walked.push_back(c);
  }
  // The vectors are compared in order as well as content, so threatHolders must iterate in the
  // same id order as zone.characters.
  assert(walked == threatened);
#endif
  // Threat goes before fights: an NPC that turns to another target here no longer points at this
  // id and keeps its new fight in the pass below.
  for (const auto& c : threatened) {
    c->threat.erase(id);
    selectNPCTarget(zone, *c, now, outbox);
  }
  std::vector<std::shared_ptr<character>> fighters;
  // Collects the character's own fight and those aimed at it. stopAttack erases from
  // zone.fighting, so stopping them inside this walk would invalidate the iterator.
  for (const auto& [fid, f] : zone.fighting) {
    if (f && (fid == id || f->fighting == id)) fighters.push_back(f);
  }
  stopAll(zone, fighters, outbox);
  if (auto client = zone.clients.find(id); client != zone.clients.end() && client->second)
    abortNano(zone, *client->second, now, outbox);
}

void advanceCombat(server& zone, wallTime now, actionSlice part) {
  combatOutbox outbox;
  std::vector<std::shared_ptr<character>> threatened;
  std::vector<std::uint32_t> ids;
  // While the step runs in parts, each fighter acts in its own (by id). One
  // walk serves both passes: the threat pass only ends or restarts the fights
  // of the NPCs it visits, all of them in `ids` already (a fight it ended is
  // passed over below).
  for (const auto& [id, f] : zone.fighting) {
    if (part.has(id)) ids.push_back(id);  // the map keeps them ascending
    if (f && f->npc && !f->threat.empty() && part.has(f->id)) threatened.push_back(f);
  }
  // Targets are settled before anyone swings, so the pass below already uses an NPC's new choice.
  // Inactive NPCs keep the target they have.
  for (const auto& npc : threatened) {
    if (npcActive(zone, *npc, now)) selectNPCTarget(zone, *npc, now, outbox);
  }

  for (std::uint32_t id : ids) {
    // Looked up again for each id, because an earlier fighter's hit or a nano tick may have ended
    // this fight since the ids were collected.
    auto entry = zone.fighting.find(id);
    if (entry == zone.fighting.end() || !entry->second) continue;
    // The shared pointer is copied because stopAttack erases the map entry while the fighter is
    // still in use.
    const std::shared_ptr<character> fighter = entry->second;
    if (fighter->npc && !npcActive(zone, *fighter, now)) continue;
    // The whole step ticks and expires every effect before the first swing:
    // a target of another part is brought up to now (a due tick may kill it
    // first, an ended buff no longer counts).
    advanceNanosOf(zone, fighter->fighting, now, part, outbox);
    const std::shared_ptr<character> target = fightCharacter(zone, fighter->fighting);
    // The target is fetched after its nanos were advanced, so a death by a tick ends the fight
    // here instead of drawing one more swing.
    if (!target || fighter->health == 0 || target->health == 0 || fighter->playfield != target->playfield) {
      stopAttack(zone, *fighter, outbox);
      continue;
    }
    if (!combatParticipantAvailable(zone, fighter.get(), now) || !combatParticipantAvailable(zone, target.get(), now)) {
      stopAttack(zone, *fighter, outbox);
      continue;
    }
    if (!combatInRange(zone, *fighter, *target, now) || !combatVisible(zone, *fighter, *target, now)) {
      // An NPC that fights with a profile keeps its target: its pursuit closes in.
      if (!fighter->npc || !fighter->combatProfile) stopAttack(zone, *fighter, outbox);
      continue;
    }
    // Stun is tested after range and sight, so a stunned fighter can still lose its fight.
    // nextAttack is left alone: if it passes during the stun, the swing comes in the first step
    // after the stun ends.
    const bool stunned = std::any_of(fighter->activeNanos.begin(), fighter->activeNanos.end(),
                                     [](const activeNano& n) { return n.program == stunProgram; });
    if (stunned || now < fighter->nextAttack) continue;

    std::uint32_t damage = 0;
    std::uint32_t kind = missResult;
    // A miss goes on with damage 0 through the same path, so it costs the full delays and is
    // announced like a hit.
    if (weaponLands(zone, *fighter, *target)) {
      const auto [dealt, critical] = weaponHit(zone, *fighter, *target);
      damage = dealt;
      kind = critical ? criticalResult : hitResult;
    }
    character before;  // the target as the hit found it, once the hit is in place
    auto applied = applyWeaponDamage(zone, *fighter, *target, damage, now, &before);
    // A failure ends every fight and threat entry around the target, whereas an outcome that was
    // merely not applied stops this fighter alone. Neither announces a result.
    if (!applied) {
      logf("Damage: {}", applied.error().message());
      cancelCombat(zone, target->id, outbox);
      continue;
    }
    if (!applied->applied) {
      stopAttack(zone, *fighter, outbox);
      continue;
    }
    // Delays are read anew after each swing, so changed gear or aggression counts from the next
    // one. With a recharge of 1 s and an attack delay of 1.5 s the next swing is due 2.5 s from
    // now.
    const auto [attackDelay, rechargeDelay] = attackDelays(zone, *fighter);
    fighter->rechargeUntil = now + rechargeDelay;
    fighter->nextAttack = fighter->rechargeUntil + attackDelay;
    queueCombat(zone, outbox, *fighter, *target, {weaponResultPacket(zone, *fighter, *target, damage, kind)});
    finishDamageEffects(zone, *fighter, *target, now, outbox, before);
    if (applied->award) applyExperienceAward(zone, *applied->award, now, outbox);
  }
  sendCombatUpdates(zone, outbox);
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds> attackDelays(const server& zone, const character& c) {
  if (c.npc) {
    // Without a profile there is no initiative to reckon with, so both delays are a fixed second.
    if (!c.combatProfile) return {std::chrono::seconds(1), std::chrono::seconds(1)};
    const auto weapon = attackWeapon(zone, c);
    std::uint32_t stat = 119;
    if (weapon) {
      if (const auto s = weaponStat(*weapon, 440); s && *s != 0) stat = *s;
    }
    const std::int32_t initiative = nanoBonus(*zone.statTables, c, stat) + c.combatProfile->Initiative;
    return weaponDelays(weapon ? &*weapon : nullptr, initiative, c.combatProfile->AggDef);
  }
  const statContent& t = *zone.statTables;
  const std::int32_t adjustment = equipmentBonus(t, c, 51) + c.aggDef + nanoBonus(t, c, 51);
  const auto weapon = attackWeapon(zone, c);
  const Item* record = weapon ? &*weapon : nullptr;
  return weaponDelays(record, playerInitiative(zone, c, record), adjustment);
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds> weaponDelays(const Item* weapon,
                                                                             std::int32_t initiative,
                                                                             std::int32_t adjustment) {
  // These times, in hundredths of a second, hold for unarmed attacks. A weapon that lacks a stat
  // counts 0 for it, not 125.
  std::uint32_t attackTime = 125, rechargeTime = 125;
  if (weapon) {
    attackTime = weaponStat(*weapon, 294).value_or(0);
    rechargeTime = weaponStat(*weapon, 210).value_or(0);
  }
  // Above 1200 each point of initiative is worth a third as much: 1200 gives 600, while 1800 gives
  // about 700 rather than 900. Both delays share x, but the recharge gains twice as much from it.
  const double x = initiative <= 1200 ? 0.5 * initiative : (initiative - 1200) * 0.1666666716337204 + 600;
  return {delayOf(attackTime, 0.3333333432674408, x, adjustment),
          delayOf(rechargeTime, 0.6666666865348816, x, adjustment)};
}

float physicalExtent(const server& zone, const character& c) {
  // An unset height counts as 100 and others as at least 20, then a vehicle overrides both. With
  // height 100, no bonus and the default scale 2 the extent is 2 m.
  std::int64_t base = c.height == 0 ? 100 : std::max<std::int64_t>(c.height, 20);
  if (ridesVehicle(c)) base = 20;
  const gameContent& content = gameTables(zone);
  std::int64_t bonus = 0;
  if (c.inventory) {
    for (const ownedItem& item : c.inventory->Items) bonus += equipmentBonus(content, item, 360, 0);
  }
  std::int64_t scale = 2;
  if (auto m = content.MonstersByData.find(c.monsterData); m != content.MonstersByData.end() && m->second) {
    if (auto s = m->second->Stats.find(421); s != m->second->Stats.end()) scale = s->second;
  }
  return static_cast<float>((base + bonus) * scale) * 0.01f;
}

bool combatInRange(const server& zone, const character& attacker, const character& target, wallTime now) {
  const vec3 a = currentPosition(zone, attacker, now);
  const vec3 b = currentPosition(zone, target, now);
  const auto weapon = attackWeapon(zone, attacker);
  double reach = weapon ? weaponStat(*weapon, 287).value_or(0) : 2;
  // The bonus is a percentage and the result is cut to whole metres: 20 with a bonus of 18 is
  // 23.6, hence 23. The cap of 40 covers the reach alone, not the body extents added next.
  reach = std::trunc(reach + reach * equipmentBonus(*zone.statTables, attacker, 380) * 0.009999999776482582);
  reach = std::min(reach, 40.0);
  // The attacker's extent counts twice and the target's once, so two characters of 2 m extent
  // fight unarmed at up to 2 + 4 + 2 = 8 m.
  const float range = static_cast<float>(reach) + 2 * physicalExtent(zone, attacker) + physicalExtent(zone, target);
  // Needed because the test below compares squares, where a negative range would pass as a
  // positive one.
  if (range < 0) return false;
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return range * range >= dx * dx + dy * dy + dz * dz;
}

std::int32_t attackRating(const server& zone, const character& c) {
  const auto weapon = attackWeapon(zone, c);
  return weaponRating(zone, c, weapon ? &*weapon : nullptr, 12);
}

}  // namespace qv
