// The ticks of running effects in the zone's nano step: periodic damage on
// NPCs, periodic heals and the health-payment toll on players. A character
// is copied only when a tick is due; the copy is stored only when the ticks
// killed it or broke an effect, everything else reaches the database with
// the next checkpoint or position save.
#include "combat/heals.hpp"
#include "protocol/message_types.hpp"

#include "combat/damage.hpp"
#include "combat/damage_outcome.hpp"
#include "combat/nano_casts.hpp"
#include "combat/nano_control.hpp"
#include "combat/progression.hpp"
#include "combat/threat.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "task/log.hpp"
#include "team_rules/team_packets.hpp"
#include "world/character_stats.hpp"
#include "world/npc_activity.hpp"
#include "world/world_services.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::uint32_t tollDamageType = 92;
constexpr std::uint32_t tollAmount = 10;
constexpr std::chrono::seconds tollInterval{2};

bool tickDue(const activeNano& n, bool player, wallTime now) {
  if (n.ticksLeft == 0 || n.nextTick > now) return false;
  // A player's paused effect (no next tick) never comes due.
  return !player || n.nextTick != wallTime{};
}

bool anyTickDue(const character& c, wallTime now) {
  return std::ranges::any_of(c.activeNanos, [&](const activeNano& n) { return tickDue(n, !c.npc, now); });
}

// The due effect with the earliest next tick; the earlier in the list on a
// tie. Null when none is due.
activeNano* earliestDueTick(character& c, wallTime now) {
  activeNano* chosen = nullptr;
  for (activeNano& n : c.activeNanos) {
    if (tickDue(n, !c.npc, now) && (!chosen || n.nextTick < chosen->nextTick)) chosen = &n;
  }
  return chosen;
}

std::int32_t tickArgument(const ItemFunction& f, std::size_t i) {
  return i < f.Arguments.size() && f.Arguments[i].Integer ? *f.Arguments[i].Integer : 0;
}

// An integer drawn uniformly from 0 to `spread` (0 when it is negative).
std::int64_t tickDraw(server& zone, std::int64_t spread) {
  return spread <= 0 ? 0 : static_cast<std::int64_t>(zone.random->below(static_cast<std::uint64_t>(spread) + 1));
}

std::vector<std::uint8_t> tickDamagePacket(std::uint32_t id, std::uint32_t amount, std::uint32_t type) {
  std::array<std::uint8_t, 8> body{};
  putU32(body, 0, 0u - amount);
  putU32(body, 4, type);
  return messagePacket(nanoDamageMessage, characterIdentity, id, body);
}

std::vector<std::uint8_t> tickKillPacket(std::uint32_t id) {
  std::array<std::uint8_t, 20> body{};
  putU32(body, 0, killedAction);
  putU32(body, 16, 5);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

void tickNPC(server& zone, const std::shared_ptr<character>& held, wallTime now, combatOutbox& outbox) {
  character& npc = *held;
  if (!anyTickDue(npc, now) || !npcActive(zone, npc, now)) return;
  character copy = npc;
  gameMessages messages;
  // The caster of the last tick; a caster who left the zone is stood in for
  // by the NPC itself, which earns nobody threat or credit.
  std::shared_ptr<character> lastCaster;
  bool ticked = false, changed = false;
  while (copy.health > 0) {
    activeNano* due = earliestDueTick(copy, now);
    if (!due) break;
    const ItemFunction* damage = hostileHitNano(zone, due->program, true);
    if (!damage) {
      // Only periodic damage lands on NPCs with ticks; anything else that
      // got here keeps its lifetime but ticks no more.
      due->ticksLeft = 0;
      changed = true;
      continue;
    }
    const std::int64_t low = tickArgument(*damage, 1), high = tickArgument(*damage, 2);
    const std::int64_t rolled = -low + tickDraw(zone, low - high);
    const auto amount = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rolled, 0, copy.health));
    auto caster = zone.characters.find(due->caster);
    lastCaster = caster != zone.characters.end() ? caster->second : nullptr;
    --due->ticksLeft;
    due->nextTick += std::chrono::milliseconds(std::int64_t{damage->TickInterval} * 10);
    const auto type = static_cast<std::uint32_t>(tickArgument(*damage, 3));
    copy = prepareDamage(zone, lastCaster ? *lastCaster : npc, copy, amount, now);
    if (amount != 0) breakNanos(zone, copy, breakByNanoDamage);
    messages.push_back(tickDamagePacket(copy.id, amount, type));
    ticked = true;
  }
  if (!ticked) {
    if (changed) npc = std::move(copy);
    return;
  }
  updateMovementPermission(movementTablesOf(zone), copy, npc, now);
  std::shared_ptr<experienceAward> award;
  if (copy.health == 0 || copy.activeNanos.size() != npc.activeNanos.size()) {
    auto saved = saveDamageOutcome(zone, copy, now);
    if (!saved) {
      logf("Periodic nano outcome: {}", saved.error());
      return;
    }
    award = std::move(*saved);
  }
  const character before = npc;
  npc = std::move(copy);
  queueCombat(zone, outbox, npc, npc, std::move(messages));
  finishDamageEffects(zone, lastCaster ? *lastCaster : before, npc, now, outbox, before);
  if (award) applyExperienceAward(zone, *award, now, outbox);
  if (npc.health == 0) queueCombat(zone, outbox, npc, npc, {tickKillPacket(npc.id)});
}

void tickPlayer(server& zone, const std::shared_ptr<character>& held, wallTime now, combatOutbox& outbox) {
  character& player = *held;
  if (player.health == 0 || !anyTickDue(player, now)) return;
  character copy = player;
  gameMessages messages;
  const std::uint32_t maximum = maximumHealth(*zone.statTables, copy);
  while (copy.health > 0) {
    activeNano* due = earliestDueTick(copy, now);
    if (!due) break;
    if (due->program == paymentTollProgram) {
      const std::uint32_t amount = std::min(tollAmount, copy.health);
      --due->ticksLeft;
      due->nextTick += tollInterval;
      copy = prepareDamage(zone, copy, copy, amount, now);
      messages.push_back(tickDamagePacket(copy.id, amount, tollDamageType));
      continue;
    }
    const ItemFunction* heal = healingHitNano(zone, due->program, true);
    if (!heal) {
      // Only periodic heals and the toll tick on players; anything else
      // keeps its lifetime but ticks no more.
      due->ticksLeft = 0;
      continue;
    }
    const std::int64_t low = tickArgument(*heal, 1), high = tickArgument(*heal, 2);
    const std::int64_t gain = low + tickDraw(zone, high - low);
    const std::int64_t room = std::max<std::int64_t>(0, std::int64_t{maximum} - copy.health);
    copy.health += static_cast<std::uint32_t>(std::clamp<std::int64_t>(gain, 0, room));
    --due->ticksLeft;
    due->nextTick += std::chrono::milliseconds(std::int64_t{heal->TickInterval} * 10);
  }
  if (copy.health == 0) {
    if (auto saved = saveDamageOutcome(zone, copy, now); !saved) {
      logf("Periodic player nano outcome: {}", saved.error());
      return;
    }
  }
  const character before = player;
  player = std::move(copy);
  if (!messages.empty()) {
    queueCombat(zone, outbox, player, player, std::move(messages));
    finishDamageEffects(zone, before, player, now, outbox, before);
    if (player.health == 0) queueCombat(zone, outbox, player, player, {tickKillPacket(player.id)});
  }
  if (player.health != before.health) {
    queueHealthSnapshot(zone, outbox, player);
    queueTeamResources(zone, outbox, player);
  }
}

}  // namespace

void advancePeriodicNanos(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                          combatOutbox& outbox) {
  for (const std::shared_ptr<character>& c : characters) {
    if (c && c->npc) tickNPC(zone, c, now, outbox);
  }
}

void advanceHealingNanos(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                         combatOutbox& outbox) {
  for (const std::shared_ptr<character>& c : characters) {
    if (c && !c->npc) tickPlayer(zone, c, now, outbox);
  }
}

}  // namespace qv
