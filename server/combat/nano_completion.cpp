// The completion of ready casts in the zone's nano step: the cast is checked
// once more, applied to copies of caster and target, stored as one batch,
// and only then installed and shown.
#include "combat/nano_casts.hpp"
#include "protocol/message_types.hpp"
#include "stats/stat_ids.hpp"

#include "combat/combat_skills.hpp"
#include "combat/damage.hpp"
#include "combat/damage_outcome.hpp"
#include "combat/heals.hpp"
#include "combat/nano_control.hpp"
#include "combat/nano_effects.hpp"
#include "combat/progression.hpp"
#include "combat/threat.hpp"
#include "item_rules/description_packets.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity_types.hpp"
#include "protocol/message_packet.hpp"
#include "session/interest.hpp"
#include "stats/nano_records.hpp"
#include "task/log.hpp"
#include "team_rules/team_packets.hpp"
#include "world/character_stats.hpp"
#include "world/world_services.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {
// The single-precision 0.01 of the nano formulas, used in double precision.
constexpr double rechargeFactor = 0.009999999776482582;

// Lays out the same five words as castActionPacket. The fifth is the program in a completion and
// the amount in a heal report.
std::vector<std::uint8_t> completionAction(std::uint32_t id, const std::array<std::uint32_t, 5>& words) {
  std::array<std::uint8_t, 20> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

// An integer drawn uniformly from a to b inclusive (a ≤ b).
std::int64_t uniformBetween(randomSource& random, std::int64_t a, std::int64_t b) {
  // A reversed or single-value range gives `a` without drawing a number.
  if (b <= a) return a;
  return a + static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(b - a) + 1));
}

// A missing argument or one that is not an integer counts as 0, so a short record yields zero
// amounts and no read past the end.
std::int32_t nanoIntegerArgument(const ItemFunction& f, std::size_t i) {
  return i < f.Arguments.size() && f.Arguments[i].Integer ? *f.Arguments[i].Integer : 0;
}

// The functions of the program's section at index 2.
const std::vector<ItemFunction>* thirdSectionFunctions(const Item* record) {
  if (!record || record->Sections.size() < 3 || !record->Sections[2].Functions) return nullptr;
  return &*record->Sections[2].Functions;
}

// Calls `f` for every function of the program's sections of type 2, subtype 0.
template <typename F>
void forEachEffectFunction(const Item* record, F&& f) {
  if (!record) return;
  for (const ItemSection& section : record->Sections) {
    if (section.Type != 2 || section.Subtype != 0 || !section.Functions) continue;
    for (const ItemFunction& fn : *section.Functions) f(fn);
  }
}

// Whether the program grants maximum health (stat 1) a non-zero total.
bool grantsMaximumHealth(const gameContent& content, std::uint32_t program) {
  // The amounts are summed, so +50 and -50 in one program count as no grant. Argument 0 names the
  // stat and argument 1 holds the amount.
  std::int64_t total = 0;
  forEachEffectFunction(content.nano(program), [&](const ItemFunction& f) {
    if ((f.ID == modifyStatFunction || f.ID == setStatFunction) && nanoIntegerArgument(f, 0) == 1)
      total += nanoIntegerArgument(f, 1);
  });
  return total != 0;
}

// Only the bit of value 4 counts: a flag argument of 6 roots the target, 3 does not.
bool rootsMovement(const gameContent& content, std::uint32_t program) {
  bool roots = false;
  forEachEffectFunction(content.nano(program), [&](const ItemFunction& f) {
    if (f.ID == movementFlagFunction && (nanoIntegerArgument(f, 0) & 4) != 0) roots = true;
  });
  return roots;
}

std::shared_ptr<worldClient> castClientOf(server& zone, std::uint32_t id) {
  auto found = zone.clients.find(id);
  return found == zone.clients.end() ? nullptr : found->second;
}

// Works on copies of caster and target and installs them once the outcome is stored; payment,
// shell and pet programs take their own shorter path and return early. Until then the live caster
// keeps its reservation, so each failure can go to abortNano for the refund.
void completeNanoCast(server& zone, const std::shared_ptr<worldClient>& client, wallTime now, combatOutbox& outbox) {
  // A copy, because completing or aborting resets the client's pending cast while its fields are
  // still needed.
  const pendingNanoCast cast = *client->nanoCast;
  auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second) {
    abortNano(zone, *client, now, outbox);
    return;
  }
  // The shared pointers keep both characters alive for the whole completion, whatever happens to
  // the zone's map.
  const std::shared_ptr<character> casterHeld = self->second;
  character& caster = *casterHeld;
  std::shared_ptr<character> targetHeld;
  if (auto found = zone.characters.find(cast.target); found != zone.characters.end()) targetHeld = found->second;
  const std::uint32_t program = cast.program;
  // A cancelled cast whose refund failed arrives here again after its delay and goes straight to
  // the abort. The rest repeats the checks of the start, since either character may have moved or
  // died meanwhile.
  if (cast.cancelled || !client->ready || client->loading || caster.health == 0 ||
      !nanoTarget(zone, caster, targetHeld.get(), *client, program, now)) {
    abortNano(zone, *client, now, outbox);
    return;
  }
  const gameContent& content = gameTables(zone);
  const statContent& tables = *zone.statTables;

  character casterCopy = caster;
  // Clearing the reservation spends the cost, which left the balance when the cast began.
  casterCopy.nanoReserved = 0;
  // The stat is in hundredths of a second: 500 gives a recharge of about 5 seconds, counted from
  // completion and not from the start.
  const double recharge = programStat(content, program, 210) * rechargeFactor * 1e9;
  casterCopy.nanoRechargeUntil = now + nanoseconds(static_cast<std::int64_t>(recharge));

  // Has to run after the new state is installed, because it drops the pending cast that abortNano
  // would need for a refund.
  const auto completed = [&](const character& with) {
    client->nanoCast.reset();
    queueCombat(zone, outbox, caster, with, {completionAction(caster.id, {castCompletedAction, 0, 0, 0, program})});
  };
  if (delayedHealthPaymentNano(zone, program)) {
    // Installs the caster itself on success, so the copy is not moved into place here as in the
    // other branches.
    if (error err = applyHealthPayment(zone, casterCopy, now, outbox)) {
      logf("Team health payment: {}", err);
      abortNano(zone, *client, now, outbox);
      return;
    }
    completed(caster);
    return;
  }
  if (engineerShellNano(zone, program)) {
    // Works from the copy, so a failure leaves the live caster with its reservation for abortNano.
    auto shell = createEngineerShell(zone, casterCopy, now);
    if (!shell) {
      logf("Engineer shell: {}", shell.error());
      abortNano(zone, *client, now, outbox);
      return;
    }
    caster = std::move(casterCopy);
    completed(caster);
    queuePacket(outbox, client, sharePacket(inventoryAdditionPacket(zone, caster, *shell)));
    const std::uint32_t credits = caster.inventory ? caster.inventory->Credits : 0;
    queuePacket(outbox, client, sharePacket(characterStatPacket(caster.id, creditsStat, credits)));
    return;
  }
  if (petSummonNano(zone, program)) {
    if (error err = createPet(zone, casterCopy, program, now)) {
      logf("Pet summon: {}", err);
      abortNano(zone, *client, now, outbox);
      return;
    }
    caster = std::move(casterCopy);
    completed(caster);
    // NPC interest is refreshed at once for the loaded clients in the caster's playfield, so the
    // new pet does not have to wait for a later update.
    for (const auto& [id, other] : zone.clients) {
      if (!other || !other->ready || other->loading) continue;
      auto seen = zone.characters.find(id);
      if (seen == zone.characters.end() || !seen->second || seen->second->playfield != caster.playfield) continue;
      for (auto& m : updateNPCInterest(zone, *other, now)) queuePacket(outbox, other, sharePacket(std::move(m)));
    }
    return;
  }

  character& target = *targetHeld;
  // On a self-cast the target starts from the caster's copy. It is installed last over the same
  // character, so starting from the live one would bring back the reservation and lose the
  // recharge.
  character targetCopy = targetHeld == casterHeld ? casterCopy : target;
  const ItemFunction* hostile = hostileHitNano(zone, program, false);
  const ItemFunction* heal = healingHitNano(zone, program, false);
  const Item* record = content.nano(program);
  const std::vector<ItemFunction>* third = thirdSectionFunctions(record);
  // The program to attach (0: none).
  std::uint32_t effect = program;
  std::uint32_t drained = 0, healed = 0, damage = 0;
  // A drain is a direct hit whose third section has exactly two functions, the first a stat change
  // with target 1. The caster is then healed by its own roll, independent of the damage done.
  const bool drain =
      hostile && third && third->size() == 2 && (*third)[0].ID == statChangeFunction && (*third)[0].Target == 1;

  if (hostile) {
    if (drain) {
      // Hides the flag of the same name inside this block; the flag is used again once the outcome
      // is installed.
      const ItemFunction& drain = (*third)[0];
      const std::int64_t gain =
          uniformBetween(*zone.random, nanoIntegerArgument(drain, 1), nanoIntegerArgument(drain, 2));
      const std::int64_t raised =
          std::min<std::int64_t>(std::int64_t{casterCopy.health} + gain, maximumHealth(tables, casterCopy));
      // The gain stops at maximum health but does not lower health already above it: 1100 with a
      // maximum of 1000 stays 1100 and reports 0 drained.
      const auto health = static_cast<std::uint32_t>(std::max<std::int64_t>(raised, casterCopy.health));
      drained = health - casterCopy.health;
      casterCopy.health = health;
    }
    // Damage is held as negative amounts, the weaker one first: -10 and -30 roll -(-10) plus 0 to
    // 20, which is 10 to 30.
    const std::int64_t low = nanoIntegerArgument(*hostile, 1), high = nanoIntegerArgument(*hostile, 2);
    const std::int64_t rolled = -low + uniformBetween(*zone.random, 0, low - high);
    // Cut to the health left, so health cannot wrap below zero and the reported damage is what was
    // really taken.
    damage = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rolled, 0, targetCopy.health));
    targetCopy = prepareDamage(zone, casterCopy, targetCopy, damage, now);
    if (damage != 0) breakNanos(zone, targetCopy, breakByNanoDamage);
    // A direct hit does not attach the cast program itself. It leaves an effect only if the second
    // function of its third section names another program.
    effect = 0;
    if (third && third->size() == 2 && (*third)[1].ID == attachFunction)
      effect = static_cast<std::uint32_t>(nanoIntegerArgument((*third)[1], 0));
  }
  if (heal) {
    const std::int64_t gain =
        uniformBetween(*zone.random, nanoIntegerArgument(*heal, 1), nanoIntegerArgument(*heal, 2));
    // The same limit as for a drain: up to the maximum, without cutting health already above it.
    // What gets reported is the real gain, not the roll.
    const std::int64_t raised =
        std::min<std::int64_t>(std::int64_t{targetCopy.health} + gain, maximumHealth(tables, targetCopy));
    const auto health = static_cast<std::uint32_t>(std::max<std::int64_t>(raised, targetCopy.health));
    healed = health - targetCopy.health;
    targetCopy.health = health;
    effect = 0;
  }
  const bool control = controlNano(zone, program) != nullptr;
  // Runs before the new effect is attached, so it can break only effects that were already there.
  if (control) breakNanos(zone, targetCopy, breakByControl);

  std::int64_t threat = 0;
  bool threatFound = false;
  forEachEffectFunction(record, [&](const ItemFunction& f) {
    // Only the first threat function of the program counts; later ones are skipped.
    if (threatFound || f.ID != threatFunction) return;
    threatFound = true;
    threat = nanoIntegerArgument(f, 1);
  });
  if (targetCopy.npc && targetCopy.health > 0 && threat != 0) {
    auto table = targetCopy.threat;
    // A caster without an entry starts from 0, and the sum is held at 0 or above: 40 with a change
    // of -100 stores 0, not -60. The entry stays in the table.
    const std::int64_t sum = (table.contains(caster.id) ? table[caster.id] : 0) + threat;
    table[caster.id] = sum < 1 ? 0 : sum;
    targetCopy.threat = std::move(table);
    noteThreat(zone, targetCopy);
  }

  bool replacedHealthBonus = false;
  bool attached = false;
  // A target killed by the hit gets no effect.
  if (effect != 0 && targetCopy.health > 0) {
    const std::uint32_t group = stackingGroup(content, effect);
    std::vector<activeNano> effects;
    for (const activeNano& n : targetCopy.activeNanos) {
      // The new effect replaces each running one of its stacking group. Whether one of those
      // raised maximum health is remembered for the health message at the end.
      if (stackingGroup(content, n.program) == group) {
        replacedHealthBonus = replacedHealthBonus || grantsMaximumHealth(content, n.program);
      } else {
        effects.push_back(n);
      }
    }
    activeNano added{.program = effect, .caster = caster.id};
    // Durations and tick intervals are in hundredths of a second, so 6000 becomes 60000
    // milliseconds, one minute.
    added.remaining = std::chrono::milliseconds(std::int64_t{programStat(content, effect, 8)} * 10);
    added.expiresAt = now + added.remaining;
    const ItemFunction* ticking = hostileHitNano(zone, effect, true);
    if (!ticking) ticking = healingHitNano(zone, effect, true);
    // An effect that is neither periodic damage nor a periodic heal keeps no ticks. For the others
    // the first tick comes one full interval after now, not at once.
    if (ticking) {
      added.ticksLeft = ticking->TickCount;
      added.nextTick = now + std::chrono::milliseconds(std::int64_t{ticking->TickInterval} * 10);
    }
    effects.push_back(added);
    targetCopy.activeNanos = std::move(effects);
    noteTraces(zone, targetCopy);
    // The replaced effect may have raised maximum health, so a player's health is cut to the new
    // maximum. NPC health is left alone.
    if (!targetCopy.npc) targetCopy.health = std::min(targetCopy.health, maximumHealth(tables, targetCopy));
    attached = true;
  }

  // Looks at all effects now on the target, not just the new one, so it runs after the list is
  // final.
  if (targetCopy.motion && targetCopy.motion->moving &&
      std::ranges::any_of(targetCopy.activeNanos,
                          [&](const activeNano& n) { return rootsMovement(content, n.program); })) {
    targetCopy.motion->moving = false;
    targetCopy.running = false;
    if (targetCopy.movement) {
      targetCopy.movement->velocity = {0, 0, 0};
      targetCopy.movement->speed = 0;
    }
  }
  updateMovementPermission(movementTablesOf(zone), targetCopy, target, now);

  // Caster and target are stored together. Up to this point only their copies were changed here,
  // so on an error dropping the copies and refunding is enough.
  auto award = saveNanoOutcome(zone, casterCopy, targetCopy, now);
  if (!award) {
    logf("Nano outcome: {}", award.error());
    abortNano(zone, *client, now, outbox);
    return;
  }

  // The old target is kept because the finishing calls take the state before the cast as well as
  // the new one.
  const character before = target;
  // Caster first, target second: on a self-cast both are the same character, and only the target's
  // copy holds the heal or effect.
  caster = std::move(casterCopy);
  target = std::move(targetCopy);
  completed(target);
  if (drain) {
    queueHealthSnapshot(zone, outbox, caster);
    queueTeamResources(zone, outbox, caster);
    queuePacket(outbox, client,
                sharePacket(completionAction(caster.id, {healReportAction, characterIdentity, caster.id, 0, drained})));
  }
  if (attached && target.health > 0) {
    queueCombat(zone, outbox, target, target,
                {completionAction(target.id, {effectStartedAction, nanoProgramIdentity, effect, caster.id,
                                              programStat(content, effect, 8)})});
  }
  if (heal) {
    queueHealthSnapshot(zone, outbox, target);
    queueTeamResources(zone, outbox, target);
    queuePacket(outbox, client,
                sharePacket(completionAction(caster.id, {healReportAction, characterIdentity, target.id, 0, healed})));
    // A healed player other than the caster gets a message of their own, with the caster as the
    // source.
    if (target.id != caster.id) {
      if (auto other = castClientOf(zone, target.id))
        queuePacket(
            outbox, other,
            sharePacket(completionAction(target.id, {healReceivedAction, characterIdentity, caster.id, 0, healed})));
    }
  } else if (hostile) {
    std::array<std::uint8_t, 8> body{};
    // Sent as a negative change in 32-bit two's complement: 25 damage goes out as 4294967271.
    putU32(body, 0, static_cast<std::uint32_t>(0u - damage));
    putU32(body, 4, static_cast<std::uint32_t>(nanoIntegerArgument(*hostile, 3)));
    queueCombat(zone, outbox, target, target, {messagePacket(nanoDamageMessage, characterIdentity, target.id, body)});
    finishDamageEffects(zone, caster, target, now, outbox, before);
    // The award is optional inside a successful result, so the outer check above does not say
    // whether there is one.
    if (*award) applyExperienceAward(zone, **award, now, outbox);
    if (target.health == 0)
      queueCombat(zone, outbox, target, target, {completionAction(target.id, {killedAction, 0, 0, 0, 5})});
  } else if (hostileHitNano(zone, program, true) || control) {
    finishResourceChange(zone, target, now, before, outbox);
    finishDamageEffects(zone, caster, target, now, outbox, before);
  } else {
    finishResourceChange(zone, target, now, before, outbox);
    // Losing such a bonus can change maximum health while current health stays the same, so the
    // snapshot is sent explicitly.
    if (replacedHealthBonus && target.health == before.health) queueHealthSnapshot(zone, outbox, target);
  }
}

}  // namespace

// Ready casts are collected first and completed afterwards, so the loop over the zone's clients is
// not disturbed by what a completion changes.
void advanceNanoCasts(server& zone, wallTime now, combatOutbox& outbox, actionSlice part) {
  std::vector<std::shared_ptr<worldClient>> ready;
  for (const auto& [id, client] : zone.clients) {
    if (client && client->nanoCast && now > client->nanoCast->readyAt && part.has(client->id)) ready.push_back(client);
  }
  for (const auto& client : ready) {
    // An earlier completion in this loop may have ended this cast or put its time off, so the
    // collected list alone is not enough.
    if (!client->nanoCast || now <= client->nanoCast->readyAt) continue;
    // The whole step ticks and expires every effect before the first
    // completion: a target of a later (or an earlier) part is brought up to
    // now, so the cast is judged and applied on what stands now.
    advanceNanosOf(zone, client->nanoCast->target, now, part, outbox);
    // Bringing the target up to now can itself abort or postpone the cast, so it is tested once
    // more before its pending data is read.
    if (client->nanoCast && now > client->nanoCast->readyAt) completeNanoCast(zone, client, now, outbox);
  }
}

}  // namespace qv
