/*
 * Stores what an attack or nano did as one database batch and brings the memory in line once the
 * batch has committed. Each save function collects its writes, commits them and then updates the
 * saved vitals, locks and ammo, so an error returns before those updates. prepareDamageWrite picks
 * the writes for the target and rememberTarget follows the same cases afterwards, so the two must
 * change together. A kill reward joins the same batch and is handed back to the caller as the
 * award.
 */
#include "combat/damage_outcome.hpp"

#include "combat/skill_locks.hpp"
#include "database/player_write.hpp"
#include "session/player_death.hpp"
#include "world/world_services.hpp"

namespace qv {

namespace {

// A player's running nano effects, replaced as one write.
std::shared_ptr<databaseWrite> activeNanosWriteOf(const character& player, wallTime now) {
  // The id, the effects and the time are captured by value, so the write does not depend on the
  // character after this call.
  return std::make_shared<databaseWriteFn>([id = player.id, effects = player.activeNanos, now](transaction& tx) {
    return writeActiveNanos(tx, id, effects, now);
  });
}

std::shared_ptr<databaseWrite> healthWrite(const character& c) {
  return std::make_shared<recordUpdate>("characters", "health", c.id, std::vector<sqlValue>{c.health});
}

// Gives the zone's live value, which the save functions compare with the prepared copy to see what
// changed. The pointer does not keep the character alive, so use it at once.
const character* zoneEntry(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second.get();
}

// The target's outcome after its batch committed.
void rememberTarget(server& zone, character& target, wallTime now, const damageWrites& prepared) {
  if (prepared.npc) {
    rememberNPCOutcome(zone, target, now, prepared.npc->state);
  } else if (target.health == 0) {
    rememberPlayerDeath(zone, target);
  } else if (prepared.healthWritten) {
    // The saved vitals mirror what the database holds, so health is noted here just when this
    // batch wrote it.
    target.savedVitals.Health = target.health;
  }
}

}  // namespace

result<damageWrites> prepareDamageWrite(server& zone, character& target, wallTime now) {
  damageWrites out;
  if (target.npc) {
    auto npc = prepareNPCOutcome(zone, target, now);
    if (!npc) return fail(npc.error());
    out.npc = std::move(*npc);
    // The same object is kept in `out.npc` as well, because its state is read again after the
    // commit.
    out.writes.push_back(out.npc);
  } else if (target.health == 0) {
    // A dead player gets the death write alone; the effects and health writes below are for a
    // living one.
    out.writes.push_back(preparePlayerDeath(zone, target));
  } else {
    out.writes.push_back(activeNanosWriteOf(target, now));
    // Health that equals the stored value is not written again.
    if (target.health != target.savedVitals.Health) {
      out.writes.push_back(healthWrite(target));
      out.healthWritten = true;
    }
  }
  // Asked for every target, living or dead. No award adds no write, but an error stops the whole
  // save.
  auto award = prepareKillReward(zone, target, now);
  if (!award) return fail(award.error());
  out.award = std::move(*award);
  if (out.award) out.writes.push_back(out.award);
  return out;
}

result<std::shared_ptr<experienceAward>> saveDamageOutcome(server& zone, character& target, wallTime now) {
  auto prepared = prepareDamageWrite(zone, target, now);
  if (!prepared) return fail(prepared.error());
  databaseBatch batch(prepared->writes);
  // On an error the target's saved values stay as they were, so a later save still sees the
  // difference.
  if (error err = commitWrite(zone, batch)) return fail(err);
  rememberTarget(zone, target, now, *prepared);
  return prepared->award;
}

// The ammo is written on every hit, the target's outcome just when it died, its number of effects
// changed or the zone has no entry for it. A hit that costs 30 health and breaks nothing writes
// one row.
result<std::shared_ptr<experienceAward>> saveRangedHit(server& zone, const ownedItem& weapon, character& target,
                                                       wallTime now) {
  databaseBatch batch;
  batch.writes.push_back(
      std::make_shared<recordUpdate>("items", "ammo", weapon.ID, std::vector<sqlValue>{weapon.Ammo}));
  const character* entry = zoneEntry(zone, target.id);
  // Relies on the caller passing a prepared copy: if `target` were the zone's own entry, the two
  // counts would always match and a broken effect would go unstored.
  const bool changed = target.health == 0 || !entry || target.activeNanos.size() != entry->activeNanos.size();
  damageWrites prepared;
  if (changed) {
    auto writes = prepareDamageWrite(zone, target, now);
    if (!writes) return fail(writes.error());
    prepared = std::move(*writes);
    batch.writes.insert(batch.writes.end(), prepared.writes.begin(), prepared.writes.end());
  }
  if (error err = commitWrite(zone, batch)) return fail(err);
  // The zone's item table has its own ammo count, apart from the inventory copy that
  // applyWeaponDamage updates after this returns.
  if (auto item = zone.items.find(weapon.ID); item != zone.items.end()) item->second.Ammo = weapon.Ammo;
  if (changed) rememberTarget(zone, target, now, prepared);
  return prepared.award;
}

result<std::shared_ptr<experienceAward>> saveNanoOutcome(server& zone, character& caster, character& target,
                                                         wallTime now) {
  databaseBatch batch;
  batch.writes.push_back(std::make_shared<recordUpdate>(
      "characters", "nano, nano_reserved, nano_recharge_until", caster.id,
      std::vector<sqlValue>{caster.nano, caster.nanoReserved, caster.nanoRechargeUntil}));
  const character* casterEntry = zoneEntry(zone, caster.id);
  // A caster who is its own target is left out here, because the target's branch below writes that
  // health. Otherwise one row would be written twice.
  const bool casterHealth = caster.id != target.id && casterEntry && caster.health != casterEntry->health;
  if (casterHealth) batch.writes.push_back(healthWrite(caster));
  std::shared_ptr<npcOutcomeWrite> npc;
  bool targetHealth = false;
  if (target.npc) {
    auto write = prepareNPCOutcome(zone, target, now);
    if (!write) return fail(write.error());
    npc = std::move(*write);
    batch.writes.push_back(npc);
  } else {
    batch.writes.push_back(activeNanosWriteOf(target, now));
    if (target.health != target.savedVitals.Health) {
      batch.writes.push_back(healthWrite(target));
      targetHealth = true;
    }
  }
  auto award = prepareKillReward(zone, target, now);
  if (!award) return fail(award.error());
  if (*award) batch.writes.push_back(*award);
  if (error err = commitWrite(zone, batch)) return fail(err);

  caster.savedVitals.Nano = caster.nano;
  caster.savedVitals.NanoReserved = caster.nanoReserved;
  caster.savedVitals.NanoRechargeUntil = caster.nanoRechargeUntil;
  if (casterHealth) caster.savedVitals.Health = caster.health;
  if (npc) {
    rememberNPCOutcome(zone, target, now, npc->state);
  } else {
    // Caster and target may be two values of one character, so the nano figures noted above are
    // carried over. This has to come before the next line, which would otherwise have its health
    // overwritten.
    if (target.id == caster.id) target.savedVitals = caster.savedVitals;
    if (targetHealth) target.savedVitals.Health = target.health;
  }
  return *award;
}

result<std::shared_ptr<experienceAward>> saveSpecialAttack(server& zone, character& attacker, character& target,
                                                           std::uint32_t skill, wallTime lockEnd, wallTime now) {
  auto prepared = prepareDamageWrite(zone, target, now);
  if (!prepared) return fail(prepared.error());
  databaseBatch batch;
  // The lock shares the batch with the damage, so a stored hit cannot be without its lock. The
  // live lock is set after the commit.
  batch.writes.push_back(std::make_shared<skillLockWrite>(skillLockUpdate{attacker.id, skill, lockEnd}));
  batch.writes.insert(batch.writes.end(), prepared->writes.begin(), prepared->writes.end());
  if (error err = commitWrite(zone, batch)) return fail(err);
  attacker.skillLocks[skill] = lockEnd;
  rememberTarget(zone, target, now, *prepared);
  return prepared->award;
}

result<std::shared_ptr<experienceAward>> saveSnakeJab(server& zone, character& attacker, character& target,
                                                      std::uint32_t nanoCost, std::uint32_t skill, wallTime lockEnd,
                                                      wallTime now) {
  auto prepared = prepareDamageWrite(zone, target, now);
  if (!prepared) return fail(prepared.error());
  // A cost above what is left takes the pool to 0 instead of wrapping: 50 nano with a cost of 80
  // leaves 0. The result is kept aside and reaches the attacker after the commit.
  const std::uint32_t nano = attacker.nano > nanoCost ? attacker.nano - nanoCost : 0;
  databaseBatch batch;
  batch.writes.push_back(
      std::make_shared<recordUpdate>("characters", "nano", attacker.id, std::vector<sqlValue>{nano}));
  batch.writes.push_back(std::make_shared<skillLockWrite>(skillLockUpdate{attacker.id, skill, lockEnd}));
  batch.writes.insert(batch.writes.end(), prepared->writes.begin(), prepared->writes.end());
  if (error err = commitWrite(zone, batch)) return fail(err);
  attacker.nano = nano;
  attacker.savedVitals.Nano = nano;
  attacker.skillLocks[skill] = lockEnd;
  rememberTarget(zone, target, now, *prepared);
  return prepared->award;
}

}  // namespace qv
