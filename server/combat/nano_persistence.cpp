/*
 * Rebuilds running effects from stored rows and returns reserved nano to a player's balance. A row
 * is classified by its program's records, checked against that class and only then appended, so
 * its character must already be in the zone's map. A refund works on the balance read inside its
 * own transaction, and the character in memory follows after the commit.
 */
#include "combat/nano_persistence.hpp"

#include "combat/nano_effects.hpp"
#include "database/player_write.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "stats/nano_kinds.hpp"
#include "stats/nano_records.hpp"
#include "world/character_stats.hpp"

#include <algorithm>

namespace qv {

namespace {

// Programs that run without ticks whatever their records say.
constexpr std::uint32_t fixedPlainPrograms[] = {157490, 125772};
constexpr std::uint32_t healthPaymentProgram = 43374;
constexpr std::uint32_t healthPaymentEffect = 43372;

bool isPlayer(const character& c) { return !c.npc; }

}  // namespace

// The classes overlap: a health payment is also plain and carries a healing tick count, so a
// caller must test the periodic kinds before it treats a program as tickless.
storedNanoKind classifyStoredNano(const gameContent& content, const statContent& tables, std::uint32_t program) {
  storedNanoKind kind;
  const requirementEvaluable evaluable = nanoRequirementEvaluable(tables);
  if (const ItemFunction* f = hostileHitNano(content, program, true, evaluable))
    kind.periodicHostileTicks = f->TickCount;
  if (const ItemFunction* f = healingHitNano(content, program, true, evaluable))
    kind.periodicHealingTicks = f->TickCount;
  // The payment effect's function is the first of its third section.
  if (program == healthPaymentEffect && delayedHealthPaymentNano(content, healthPaymentProgram)) {
    kind.healthPayment = true;
    kind.periodicHealingTicks = (*content.nano(program)->Sections[2].Functions)[0].TickCount;
  }
  kind.plain = std::find(std::begin(fixedPlainPrograms), std::end(fixedPlainPrograms), program) !=
                   std::end(fixedPlainPrograms) ||
               kind.healthPayment || statBuffNano(content, program, evaluable) || passiveDebuffNano(content, program) ||
               controlNano(content, program, evaluable);
  return kind;
}

// One clock reading serves the whole load, so delays and remaining times count from the same
// moment. Rows accepted before a failing one stay on their characters.
error restoreActiveNanos(server& s, std::string_view condition) {
  if (!s.db) return databaseClosed();
  const gameContent& content = gameTables(s);
  const wallTime now = s.clock->wallNow();
  return forEachActiveNano(*s.db, condition, [&](const statement& row) -> error {
    std::uint32_t id = 0, program = 0, caster = 0, ticks = 0;
    std::int64_t remaining = 0, delay = 0;
    bool casterIsPlayer = false;
    if (error err = row.scan(id, program, caster, remaining, ticks, delay, casterIsPlayer)) return err;
    const storedNanoKind kind = classifyStoredNano(content, *s.statTables, program);
    auto found = s.characters.find(id);
    const bool periodic = kind.periodicHostileTicks || kind.periodicHealingTicks || kind.healthPayment;
    if ((!kind.plain && !periodic) || remaining < 0 || found == s.characters.end() || !found->second)
      return errorf("character {} has an unsupported active nano {}", id, program);
    character& c = *found->second;
    activeNano effect{.program = program, .caster = caster, .remaining = nanoseconds(remaining)};
    // Hostile ticks are tested first and need an NPC carrier with a player as caster. With a tick
    // count of 5 a row may hold 0 to 5 ticks; at 0 no next tick is scheduled.
    if (kind.periodicHostileTicks) {
      if (isPlayer(c) || !casterIsPlayer || ticks > *kind.periodicHostileTicks)
        return errorf("character {} has invalid periodic nano {}", id, program);
      effect.ticksLeft = ticks;
      if (ticks > 0) effect.nextTick = now + nanoseconds(delay);
    } else if (kind.periodicHealingTicks || kind.healthPayment) {
      const std::uint32_t limit = kind.periodicHealingTicks.value_or(0);
      // Healing ticks need the reverse carrier, a player, and a health payment must also have been
      // cast by its carrier.
      if (!isPlayer(c) || !casterIsPlayer || ticks > limit || (kind.healthPayment && caster != id))
        return errorf("character {} has invalid healing nano {}", id, program);
      effect.ticksLeft = ticks;
      effect.tickDelay = nanoseconds(delay);  // paused until the player joins
    } else if (ticks != 0 || delay != 0) {
      return errorf("character {} has unexpected nano tick state", id);
    }
    // An NPC's effect runs on; a player's stays paused until it joins a zone.
    if (!isPlayer(c)) effect.expiresAt = now + effect.remaining;
    c.activeNanos.push_back(effect);
    noteTraces(s, c);
    return {};
  });
}

error restoreNPCNanos(server& s) { return restoreActiveNanos(s, npcNanosFilter(s.playfield)); }

error nanoBalanceWrite::persist(transaction& tx) {
  auto changed = updateNanoBalance(tx, player, nano, reserved);
  if (!changed) return changed.error();
  // A player without a matching row would otherwise pass as a successful update; the error makes
  // the write fail.
  if (*changed != 1) return errorf("caster {} balance update affected {} rows", player, *changed);
  return {};
}

error nanoRefundWrite::persist(transaction& tx) {
  auto stored = readNanoBalance(tx, player);
  if (!stored) return stored.error();
  // With nothing reserved no row is written and the stored nano is handed back, so a repeated
  // refund adds nothing.
  if (stored->reserved == 0) {
    available = stored->nano;
    return {};
  }
  // The sum is taken in 64 bits so it cannot wrap before the cap: 30 reserved plus 90 available
  // gives 120, stored as 100 when the maximum is 100.
  const std::uint64_t refunded = std::uint64_t{stored->reserved} + available;
  available = static_cast<std::uint32_t>(std::min<std::uint64_t>(maximum, refunded));
  nanoBalanceWrite balance(player, available, 0);
  return balance.persist(tx);
}

error refundNanoReservation(server& s, character& c) {
  nanoRefundWrite write(c.id, c.nano, maximumNano(*s.statTables, c));
  if (error err = commitWrite(s, write)) return err;
  c.nano = write.available;
  c.nanoReserved = 0;
  // The saved vitals move with the live ones, so the next save of effects does not see this refund
  // as an unsaved change. A failed commit leaves all four values as they were.
  c.savedVitals.Nano = write.available;
  c.savedVitals.NanoReserved = 0;
  return {};
}

}  // namespace qv
