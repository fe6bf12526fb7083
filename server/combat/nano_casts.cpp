/*
 * Prices, checks, starts and aborts the casts of nano programs. A cast request passes the
 * requirement, stillness, target and cost tests while nothing has changed yet; then a copy of the
 * caster is charged, the new balance is stored, and only after that are the copy and the pending
 * cast installed. While the cast is pending its cost sits in the caster's reserved nano, which
 * completion clears and an abort refunds. The target test runs again at completion, so its rules
 * have to make sense at both ends of a cast.
 */
#include "combat/nano_casts.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "combat/nano_effects.hpp"
#include "combat/nano_persistence.hpp"
#include "item_rules/equipment_rules.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/requirements.hpp"
#include "movement/movement.hpp"
#include "movement/sneaking.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "stats/nano_kinds.hpp"
#include "stats/nano_records.hpp"
#include "task/log.hpp"
#include "world/character_stats.hpp"
#include "world/world_services.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// The last field read, the program at offset 32, ends at byte 36, so the exact length test keeps
// all later reads inside the message.
constexpr std::size_t nanoCastLength = 36;
// The single-precision 0.01 of the cast formulas, used in double precision.
constexpr double castFactor = 0.009999999776482582;
// Repeats paymentTollProgram of heals.hpp. The two have to change together, or a caster still
// under the toll would pass the target test for another payment.
constexpr std::uint32_t healthPaymentToll = 43372;
constexpr std::uint32_t engineerShellTemplate = 43328;

// Word i lands at byte 4 * i, so the five words fill the 20-byte body exactly. In a cast start the
// program is the fifth word, at bytes 16 to 19.
std::vector<std::uint8_t> castActionPacket(std::uint32_t id, const std::array<std::uint32_t, 5>& words) {
  std::array<std::uint8_t, 20> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

// Converting a double outside the range of the integer type is undefined, so both ends are cut
// first. The first test is negated so that NaN, which fails every comparison, also ends at the
// minimum.
std::int32_t clampToInt32(double v) {
  if (!(v > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// A stat buff whose every function lands on its caster.
bool selfBuff(const server& zone, std::uint32_t program) {
  if (!statBuffNano(zone, program)) return false;
  const Item* record = nanoRecord(gameTables(zone), program);
  if (!record) return false;
  for (const ItemSection& section : record->Sections) {
    if (section.Type != 2 || section.Subtype != 0 || !section.Functions) continue;
    for (const ItemFunction& f : *section.Functions) {
      // One function with another target is enough to make the whole program an ordinary cast that
      // needs a chosen target.
      if (f.Target != 1 && f.Target != 2) return false;
    }
  }
  return true;
}

// For these programs handleNanoCast ignores the target sent by the client and puts the caster in
// its place.
bool selfCast(const server& zone, std::uint32_t program) {
  return petSummonNano(zone, program) || engineerShellNano(zone, program) || delayedHealthPaymentNano(zone, program) ||
         selfBuff(zone, program);
}

bool hostileProgram(const server& zone, std::uint32_t program) {
  return hostileHitNano(zone, program, false) || hostileHitNano(zone, program, true) || controlNano(zone, program);
}

// Returns the lowest slot no item occupies. A full inventory gives firstInventorySlot +
// inventorySlotCount, one past the last slot, and callers must test for that value.
std::uint32_t shellFreeSlot(const playerInventory& inv) {
  for (std::uint32_t slot = firstInventorySlot; slot < firstInventorySlot + inventorySlotCount; ++slot) {
    if (std::ranges::none_of(inv.Items, [slot](const ownedItem& i) { return i.Slot == slot; })) return slot;
  }
  return firstInventorySlot + inventorySlotCount;
}

// Turning on the spot counts as moving, and a set `client.equipment` refuses whatever the movement
// says. A character without movement data counts as still.
bool standsStill(character& c, const worldClient& client) {
  if (client.equipment) return false;
  if (!c.movement) return true;
  const playerMovement& m = *c.movement;
  return m.forward == 0 && m.strafe == 0 && m.turn == 0 && m.velocity[0] == 0 && m.velocity[1] == 0 &&
         m.velocity[2] == 0;
}

// abortNano holds a plain reference, but the outbox needs the owning pointer, so it is looked up
// by id. Comparing the addresses keeps a packet from going to a different client object now
// registered under the same id.
std::shared_ptr<worldClient> registeredClient(server& zone, const worldClient& client) {
  auto found = zone.clients.find(client.id);
  if (found == zone.clients.end() || found->second.get() != &client) return nullptr;
  return found->second;
}

}  // namespace

// Adds the zone's tables and requirement check to the overload that works on them. Callers use the
// result both as a yes or no and as the function whose arguments hold the damage range.
const ItemFunction* hostileHitNano(const server& zone, std::uint32_t program, bool periodic) {
  return hostileHitNano(gameTables(zone), program, periodic, nanoRequirementEvaluable(*zone.statTables));
}

const ItemFunction* controlNano(const server& zone, std::uint32_t program) {
  return controlNano(gameTables(zone), program, nanoRequirementEvaluable(*zone.statTables));
}

std::int32_t nanoCost(const server& zone, const character& c, std::uint32_t program) {
  const statContent& t = *zone.statTables;
  const std::int32_t bonus = equipmentBonus(t, c, 318) + nanoBonus(t, c, 318);
  // Adding in 64 bits keeps a bonus near the 32-bit limit from overflowing.
  const auto base = static_cast<float>(std::int64_t{100} + bonus);
  // castFactor lies just below 0.01, so truncation can take off a point: with no bonus, a program
  // stat of 200 gives 100 * 200 * castFactor = 199.999996, a cost of 199. A bonus below -100 makes
  // the cost negative, which handleNanoCast refuses.
  const double cost = static_cast<double>(base) * programStat(gameTables(zone), program, 407) * castFactor;
  return clampToInt32(std::trunc(cost));
}

std::int32_t nanoRange(const server& zone, const character& c, std::uint32_t program) {
  const statContent& t = *zone.statTables;
  const auto r = static_cast<std::int32_t>(programStat(gameTables(zone), program, 287));
  const std::int32_t bonus = equipmentBonus(t, c, 381) + nanoBonus(t, c, 381);
  // The product wraps as a 32-bit number.
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(r) * static_cast<std::uint32_t>(bonus));
  // A range of 20 with a bonus of 25 gives a product of 500, which scales to 4.9999999 and
  // truncates to 4, so the range is 24. A strongly negative bonus can take the result below zero;
  // nanoTarget then refuses any target it measures, even at distance 0.
  const std::int64_t range = std::int64_t{clampToInt32(std::trunc(product * castFactor))} + r;
  return static_cast<std::int32_t>(std::min<std::int64_t>(range, 40));
}

nanoseconds nanoCastDelay(const server& zone, const character& c, std::uint32_t program) {
  const statContent& t = *zone.statTables;
  const std::int32_t init = effectiveSkill(t, c, 149, baseStats(t, c).Speed.NanoInitiative, {0, 40, 0, 0, 60, 0});
  // Points up to 1200 count half and points beyond it about a sixth, and both branches meet at
  // 600. An initiative of 600 gives 300, about 3 seconds off the cast; 1800 gives about 700, or 7
  // seconds.
  const float x =
      init <= 1200 ? static_cast<float>(0.5 * init) : static_cast<float>(600 + 0.1666666716337204 * (init - 1200));
  const std::uint32_t d = programStat(gameTables(zone), program, 294);
  const auto seconds =
      static_cast<float>(d * castFactor - static_cast<double>(x) * castFactor - static_cast<double>(c.aggDef / 100));
  // Not cut at zero: with high initiative readyAt lies in the past and the cast is ready at once.
  // The caller limits the weapon pause to zero by itself.
  return nanoseconds(static_cast<std::int64_t>(std::trunc(static_cast<double>(seconds) * 1e9)));
}

bool nanoRequirementsMet(const server& zone, const character& caster, std::uint32_t program, const character* target) {
  // A program outside these kinds cannot be cast, whatever its requirements say. A new castable
  // kind has to be added here as well as to the target rules and the completion.
  const bool supported = hostileHitNano(zone, program, false) || hostileHitNano(zone, program, true) ||
                         healingHitNano(zone, program, false) || healingHitNano(zone, program, true) ||
                         controlNano(zone, program) || statBuffNano(zone, program) || petSummonNano(zone, program) ||
                         engineerShellNano(zone, program) || delayedHealthPaymentNano(zone, program);
  if (!supported) return false;
  const Item* record = nanoRecord(gameTables(zone), program);
  if (!record) return false;
  const statContent& t = *zone.statTables;
  for (const ItemSection& section : record->Sections) {
    if (!section.Actions) continue;
    for (const ItemAction& action : *section.Actions) {
      if (action.Type != actionUse) continue;
      // Starts at the caster again for each action. The test captures it by reference, so a switch
      // to the target holds for the tests that run after it within the same action.
      const character* subject = &caster;
      const statTest test = [&](std::int32_t stat, std::int32_t value, std::int32_t op) -> statTestResult {
        if (op == requireMust) {
          // Only "the target is present" is known; it makes the target the subject.
          if (stat != 0 || value != 0) return {false, false};
          if (target) subject = target;
          return {target != nullptr, true};
        }
        // Maximum health is computed through maximumHealth instead of meetsStatRequirement.
        // Comparing in 64 bits keeps the result right for a negative required value.
        if (stat == 1 && op == requireGreater) return {std::int64_t{maximumHealth(t, *subject)} > value, true};
        return meetsStatRequirement(t, *subject, stat, value, op);
      };
      if (!requirementsMet(action.Requirements, test)) return false;
    }
  }
  // Also reached when the record has no use action: being of a supported kind is then enough.
  return true;
}

// Pet, payment and shell programs are decided by their own rules and return before range and sight
// are measured. A null target is refused first, which callers rely on when they dereference it
// after a true result.
bool nanoTarget(const server& zone, const character& caster, const character* target, const worldClient& client,
                std::uint32_t program, wallTime now) {
  if (!target || target->health == 0 || target->playfield != caster.playfield) return false;
  const bool self = target->id == caster.id;
  if (petSummonNano(zone, program)) return self && caster.pets.empty();
  if (delayedHealthPaymentNano(zone, program)) {
    return self &&
           std::ranges::none_of(caster.activeNanos, [](const activeNano& n) { return n.program == healthPaymentToll; });
  }
  if (engineerShellNano(zone, program)) {
    if (!self || !caster.inventory || caster.inventory->Credits < 4) return false;
    // The slot is looked for again at completion time, because the inventory may have filled up
    // during the cast.
    if (shellFreeSlot(*caster.inventory) >= firstInventorySlot + inventorySlotCount) return false;
    ownedItem shell;
    // A probe that is only compared with what the caster carries; it is not added to the
    // inventory.
    shell.Type = plainItemIdentity;
    shell.Template = engineerShellTemplate;
    shell.Quality = 1;
    return !carriesUnique(gameTables(zone), *caster.inventory, shell);
  }
  vec3 to{};
  if (hostileProgram(zone, program)) {
    if (!target->npc || !attackableNPC(zone, *target) || !client.npcs.contains(target->id)) return false;
    // Asked for periodic hits and control, which leave the cast program itself on the target as an
    // effect.
    if ((hostileHitNano(zone, program, true) || controlNano(zone, program)) && !acceptsNano(zone, *target, program))
      return false;
    // An NPC is measured at its stored position, while a player's is worked out for `now`.
    to = target->position;
  } else {
    // Bits 9 and 10 of the appearance must match: 0x200 gives 1 and 0x400 gives 2, so those two
    // characters cannot help each other.
    if (target->npc || ((target->appearance >> 9) & 3) != ((caster.appearance >> 9) & 3)) return false;
    auto other = zone.clients.find(target->id);
    if (other == zone.clients.end() || !other->second || !other->second->ready || other->second->loading) return false;
    // A direct heal attaches nothing at completion, so acceptsNano is not asked for it.
    if (!healingHitNano(zone, program, false) && !acceptsNano(zone, *target, program)) return false;
    to = currentPosition(zone, *target, now);
  }
  const vec3 from = currentPosition(zone, caster, now);
  const double dx = double{from[0]} - to[0], dy = double{from[1]} - to[1], dz = double{from[2]} - to[2];
  const auto distance = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
  // A target exactly at the range still passes.
  if (static_cast<double>(distance) > nanoRange(zone, caster, program)) return false;
  return combatVisible(zone, caster, *target, now);
}

error handleNanoCast(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != nanoCastLength) return errorf("invalid nano action length");
  const std::shared_ptr<character> held =
      actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!held) return {};
  // A request that names another character than the client's own is dropped without an answer.
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id) return {};
  character& caster = *held;
  const wallTime now = zone.clock->wallNow();
  combatOutbox outbox;

  const std::uint32_t action = getU32(message, 16);
  if (action == castAbortAction) {
    // The abort counts only if all 16 bytes after the action word are zero.
    if (std::all_of(message.begin() + 20, message.end(), [](std::uint8_t b) { return b == 0; }))
      abortNano(zone, *client, now, outbox);
    sendCombatUpdates(zone, outbox);
    return {};
  }
  if (action != castNanoAction) return {};
  // These cases are dropped silently, without the refusal packet. The recharge test is strict: at
  // exactly nanoRechargeUntil the cast is still too early, while at exactly reloadUntil it is
  // allowed.
  if (client->nanoCast || now < client->reloadUntil || !(now > caster.nanoRechargeUntil)) return {};

  const std::uint32_t program = getU32(message, 32);
  std::uint32_t targetType = getU32(message, 20);
  std::shared_ptr<character> target;
  if (selfCast(zone, program)) {
    target = held;
    targetType = characterIdentity;
  } else if (auto found = zone.characters.find(getU32(message, 24)); found != zone.characters.end()) {
    target = found->second;
  }

  // Answers the caster's client with an abort action and reports no error. It is used only before
  // any state has changed, so there is nothing to undo.
  const auto refuse = [&] {
    queuePacket(outbox, client, sharePacket(castActionPacket(caster.id, {castAbortAction, 0, 0, 0, 0})));
    sendCombatUpdates(zone, outbox);
    return error{};
  };
  if (targetType != characterIdentity || getU32(message, 28) != nanoProgramIdentity) return refuse();
  if (!caster.inventory ||
      std::ranges::find(caster.inventory->LearnedNanos, program) == caster.inventory->LearnedNanos.end())
    return refuse();
  if (!nanoRequirementsMet(zone, caster, program, target.get())) return refuse();
  if (caster.sitting || ridesVehicle(caster) || !standsStill(caster, *client)) return refuse();
  if (!nanoTarget(zone, caster, target.get(), *client, program, now)) return refuse();
  const std::int32_t cost = nanoCost(zone, caster, program);
  // The sign has to be tested before the cast to unsigned, where -1 would turn into 4294967295.
  if (cost < 0 || caster.nano < static_cast<std::uint32_t>(cost)) return refuse();

  // Changes go to a copy, so a failed store leaves the live caster untouched and no cast pending.
  character next = caster;
  next.nanoReserved = static_cast<std::uint32_t>(cost);
  // The points move from the balance to the reservation: 500 nano and a cost of 199 leave 301 free
  // and 199 reserved.
  next.nano -= static_cast<std::uint32_t>(cost);
  const nanoseconds delay = nanoCastDelay(zone, caster, program);
  const nanoseconds pause = std::max(delay, nanoseconds(0));
  const wallTime weaponResumeAt = now + pause;
  // A weapon recharge still running is pushed back by the whole pause: one ending in 2 seconds
  // ends in 5 after a 3-second cast. A finished one stays as it is.
  if (now < next.rechargeUntil) next.rechargeUntil += pause;
  if (next.fighting != 0)
    next.nextAttack = std::max(weaponResumeAt, next.rechargeUntil) + attackDelays(zone, next).first;
  nanoBalanceWrite write(next.id, next.nano, next.nanoReserved);
  if (error err = commitWrite(zone, write)) return err;
  // The saved vitals mirror what was just stored, so they are set only after the commit.
  next.savedVitals.Nano = next.nano;
  next.savedVitals.NanoReserved = next.nanoReserved;
  caster = std::move(next);
  leaveSneak(zone, caster, now, outbox);
  // readyAt takes the raw delay, which may be negative; weaponResumeAt takes the pause limited to
  // zero, which abortNano needs to give back the unused part.
  client->nanoCast = box<pendingNanoCast>::of(pendingNanoCast{
      .program = program, .target = target->id, .readyAt = now + delay, .weaponResumeAt = weaponResumeAt});
  queueCombat(zone, outbox, caster, *target,
              {castActionPacket(caster.id, {castStartedAction, characterIdentity, target->id, 0, program})});
  queuePacket(outbox, client, sharePacket(characterStatPacket(caster.id, nanoStat, caster.nano)));
  sendCombatUpdates(zone, outbox);
  return {};
}

void abortNano(server& zone, worldClient& client, wallTime now, combatOutbox& outbox) {
  if (!client.nanoCast) return;
  pendingNanoCast& cast = *client.nanoCast;
  auto self = zone.characters.find(client.id);
  if (self == zone.characters.end() || !self->second) {
    // Nothing to refund here: a stored reservation returns at the next join.
    client.nanoCast.reset();
    return;
  }
  character& caster = *self->second;
  // Set before the refund, so that if it fails the cast stays pending but can no longer complete;
  // completeNanoCast sees the flag and comes back here.
  cast.cancelled = true;
  if (error err = refundNanoReservation(zone, caster)) {
    // Postpones the retry by a second. Until the refund succeeds the pending cast also keeps the
    // client from starting another.
    cast.readyAt = now + std::chrono::seconds(1);
    logf("Nano refund: {}", err);
    return;
  }
  // Only the unused pause is given back. A 5-second cast moved a recharge from second 2 to second
  // 7; aborted at second 3, it returns 2 seconds and the recharge ends at second 5. A recharge
  // that had ended before the cast is not past weaponResumeAt and stays.
  if (now < cast.weaponResumeAt) {
    if (caster.rechargeUntil > cast.weaponResumeAt) caster.rechargeUntil -= cast.weaponResumeAt - now;
    if (caster.fighting != 0)
      caster.nextAttack = std::max(now, caster.rechargeUntil) + attackDelays(zone, caster).first;
  }
  client.nanoCast.reset();
  queueCombat(zone, outbox, caster, caster, {castActionPacket(caster.id, {castAbortAction, 0, 0, 0, 0})});
  if (auto shared = registeredClient(zone, client))
    queuePacket(outbox, shared, sharePacket(characterStatPacket(caster.id, nanoStat, caster.nano)));
}

}  // namespace qv
