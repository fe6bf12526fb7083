// Heal programs on the zone and the completion of a health-payment cast.
#include "combat/heals.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/nano_casts.hpp"
#include "combat/nano_effects.hpp"
#include "combat/threat.hpp"
#include "database/database_writer.hpp"
#include "database/player_write.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/identity_types.hpp"
#include "protocol/message_packet.hpp"
#include "stats/nano_kinds.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/teams.hpp"
#include "world/character_stats.hpp"
#include "world/world_services.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {
// The payment's own constants: a heal of 11 to 15, a toll of 5 ticks 2 s
// apart over 15 s.
constexpr std::uint32_t paymentHealLow = 11;
// Added to the low end as below(4 + 1), whose results 0 to 4 give the heals 11 to 15.
constexpr std::uint32_t paymentHealSpread = 4;
// The first tick is due 2 s after the cast and the fifth at 10 s, within the 15 s life.
constexpr std::uint32_t paymentTollTicks = 5;
constexpr std::chrono::seconds paymentTollInterval{2};
constexpr std::chrono::seconds paymentTollLife{15};
// The toll's life again, in the unit the effect packet carries: 15 s is 1500. It has to change
// together with paymentTollLife.
constexpr std::uint32_t paymentTollHundredths = 1500;

std::vector<std::uint8_t> paymentAction(std::uint32_t id, const std::array<std::uint32_t, 5>& words) {
  std::array<std::uint8_t, 20> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

// Null when the character has no client entry. An entry may itself hold null, so callers test the
// result either way.
std::shared_ptr<worldClient> paymentClientOf(server& zone, std::uint32_t id) {
  auto found = zone.clients.find(id);
  return found == zone.clients.end() ? nullptr : found->second;
}

// Whether a team mate shares the payment's heal: online here, alive, beside
// the caster within the program's range and in its sight.
bool sharesPayment(server& zone, const character& caster, const character& mate, wallTime now) {
  // A client that is still loading does not share, even if its character is already in the zone's
  // table.
  auto client = paymentClientOf(zone, mate.id);
  if (!client || !client->ready || client->loading) return false;
  if (mate.health == 0 || mate.playfield != caster.playfield) return false;
  const vec3 from = currentPosition(zone, caster, now);
  const vec3 to = currentPosition(zone, mate, now);
  const float dx = from[0] - to[0], dy = from[1] - to[1], dz = from[2] - to[2];
  const auto range = static_cast<float>(nanoRange(zone, caster, paymentCastProgram));
  // Compares squares to spare the root; a mate exactly at the range still shares.
  if (dx * dx + dy * dy + dz * dz > range * range) return false;
  return combatVisible(zone, caster, mate, now);
}

}  // namespace

const ItemFunction* healingHitNano(const server& zone, std::uint32_t program, bool periodic) {
  return healingHitNano(gameTables(zone), program, periodic, nanoRequirementEvaluable(*zone.statTables));
}

bool delayedHealthPaymentNano(const server& zone, std::uint32_t program) {
  return delayedHealthPaymentNano(gameTables(zone), program);
}

// Works on copies of the caster and the sharing mates: heals them, adds the toll to the caster,
// stores everything as one batch, and only then moves the copies into the zone and queues the
// packets. The nano, reservation and recharge values stored are those the caller left in the
// caster it passed.
error applyHealthPayment(server& zone, character& caster, wallTime now, combatOutbox& outbox) {
  const statContent& tables = *zone.statTables;
  // The caster has to stay first, since the payer is taken from the front below.
  std::vector<character> recipients{caster};
  if (caster.team) {
    for (std::uint32_t member : caster.team->members) {
      if (member == caster.id) continue;
      auto found = zone.characters.find(member);
      if (found == zone.characters.end() || !found->second || found->second->npc) continue;
      if (sharesPayment(zone, caster, *found->second, now)) recipients.push_back(*found->second);
    }
  }
  for (character& r : recipients) {
    // Summed in 64 bits so that a large health cannot wrap. With health 95, maximum 100 and a roll
    // of 3 the sum is 109 and the result 100; a health of 120 over that maximum stays 120.
    const std::uint64_t raised =
        std::uint64_t{r.health} + paymentHealLow + zone.random->below(std::uint64_t{paymentHealSpread} + 1);
    // A health already above the maximum is never lowered by a heal.
    r.health =
        std::max(r.health, static_cast<std::uint32_t>(std::min<std::uint64_t>(maximumHealth(tables, r), raised)));
  }
  // A reference into the vector: adding a recipient after this point could leave it dangling.
  character& payer = recipients.front();
  activeNano toll{.program = paymentTollProgram, .caster = payer.id};
  toll.remaining = paymentTollLife;
  toll.expiresAt = now + paymentTollLife;
  toll.ticksLeft = paymentTollTicks;
  toll.nextTick = now + paymentTollInterval;
  payer.activeNanos.push_back(toll);

  databaseBatch batch;
  batch.writes.push_back(
      std::make_shared<recordUpdate>("characters", "nano, nano_reserved, nano_recharge_until", payer.id,
                                     std::vector<sqlValue>{payer.nano, payer.nanoReserved, payer.nanoRechargeUntil}));
  // The lambda owns copies of the id and the effects, so the write does not depend on the
  // recipients, which are moved from later.
  batch.writes.push_back(
      std::make_shared<databaseWriteFn>([id = payer.id, effects = payer.activeNanos, now](transaction& tx) {
        return writeActiveNanos(tx, id, effects, now);
      }));
  for (const character& r : recipients)
    batch.writes.push_back(
        std::make_shared<recordUpdate>("characters", "health", r.id, std::vector<sqlValue>{r.health}));
  // On failure the copies are dropped, and the zone shows neither heal nor toll.
  if (error err = commitWrite(zone, batch)) return err;

  const std::uint32_t casterID = payer.id;
  const std::shared_ptr<worldClient> casterClient = paymentClientOf(zone, casterID);
  for (character& r : recipients) {
    auto found = zone.characters.find(r.id);
    if (found == zone.characters.end() || !found->second) continue;
    character& live = *found->second;
    // Measured against the live character before it is overwritten, so the packets report what was
    // gained and not what was rolled: 95 raised to 100 reports 5. The comparison keeps the
    // unsigned difference from wrapping.
    const std::uint32_t healed = r.health > live.health ? r.health - live.health : 0;
    // The saved vitals follow what the batch stored. Mates had only their health written, so their
    // other saved values stay as they were.
    r.savedVitals.Health = r.health;
    if (r.id == casterID) {
      r.savedVitals.Nano = r.nano;
      r.savedVitals.NanoReserved = r.nanoReserved;
      r.savedVitals.NanoRechargeUntil = r.nanoRechargeUntil;
    }
    // From here on r is moved from, and the packets below read live instead.
    live = std::move(r);
    queueHealthSnapshot(zone, outbox, live);
    queueTeamResources(zone, outbox, live);
    // The caster gets one report for each recipient, itself included, while a mate gets only the
    // notice of its own heal.
    if (casterClient)
      queuePacket(outbox, casterClient,
                  sharePacket(paymentAction(casterID, {healReportAction, characterIdentity, live.id, 0, healed})));
    if (live.id != casterID) {
      if (auto mateClient = paymentClientOf(zone, live.id))
        queuePacket(outbox, mateClient,
                    sharePacket(paymentAction(live.id, {healReceivedAction, characterIdentity, casterID, 0, healed})));
    }
  }
  if (auto self = zone.characters.find(casterID); self != zone.characters.end() && self->second) {
    // Hands the finished state back to the caller, whose copy would otherwise lack the toll and
    // the new health.
    caster = *self->second;
    queueCombat(zone, outbox, *self->second, *self->second,
                {paymentAction(casterID, {effectStartedAction, nanoProgramIdentity, paymentTollProgram, casterID,
                                          paymentTollHundredths})});
  }
  return {};
}

}  // namespace qv
