/*
 * Chooses whom an NPC attacks and lets the simulated NPCs recover health. Target choice walks the
 * NPC's threat table, drops candidates that can't take part or whose client doesn't know the NPC,
 * and stops or starts the attack only when the result differs from the current target. Recovery
 * works from a time stored on each NPC and reads the zone's fighters to decide which unchanged
 * NPCs still get a health snapshot. Messages go into the caller's outbox, and sending it is left
 * to the caller.
 */
#include "combat/threat.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/npc_state.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace qv {

namespace {

// The counter in advanceNPCRegeneration adds 2 for each step, so the two must change together.
constexpr auto regenerationPeriod = std::chrono::seconds(2);

std::shared_ptr<character> threatCharacter(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second;
}

// The pointer is borrowed from the zone's client table, so don't keep it past a change of that
// table.
const worldClient* clientOf(const server& zone, std::uint32_t id) {
  auto found = zone.clients.find(id);
  return found == zone.clients.end() ? nullptr : found->second.get();
}

}  // namespace

void noteThreat(server& zone, const character& npc) { zone.threatHolders.insert(npc.id); }

bool combatParticipantAvailable(const server& zone, const character* c, wallTime now) {
  if (!c || c->health == 0) return false;
  if (c->pet) {
    // An unset time means that the pet doesn't expire; a set one ends it at that exact moment.
    if (c->pet->expiresAt != wallTime{} && !(now < c->pet->expiresAt)) return false;
    const auto owner = threatCharacter(zone, c->pet->owner);
    // A pet counts only as long as its owner does, in the same playfield. The owner goes through
    // the same test, so a dead or loading owner takes the pet out of combat too.
    return owner && owner->playfield == c->playfield && combatParticipantAvailable(zone, owner.get(), now);
  }
  if (c->npc) return true;
  const worldClient* client = clientOf(zone, c->id);
  return client && client->ready && !client->loading;
}

void selectNPCTarget(server& zone, character& npc, wallTime now, combatOutbox& outbox) {
  std::shared_ptr<character> best;
  std::int64_t bestThreat = 0;
  // A dead NPC gets no candidate, so the code below ends its attack.
  if (npc.health > 0) {
    for (const auto& [id, threat] : npc.threat) {
      const auto candidate = threatCharacter(zone, id);
      if (!candidate || candidate->playfield != npc.playfield ||
          !combatParticipantAvailable(zone, candidate.get(), now))
        continue;
      // A pet has no client of its own here; whether it is seen is decided by its owner's client.
      const worldClient* client = clientOf(zone, candidate->pet ? candidate->pet->owner : candidate->id);
      if (!client || !client->npcs.contains(npc.id)) continue;
      bool better = !best || bestThreat < threat;
      // On equal threat the current target stays, otherwise the lower id wins, so the result
      // doesn't depend on the table's order. With ids 7 and 9 level, an NPC fighting 9 keeps 9,
      // and one fighting neither takes 7.
      if (best && bestThreat == threat) {
        better = candidate->id == npc.fighting || (best->id != npc.fighting && candidate->id < best->id);
      }
      if (better) {
        best = candidate;
        bestThreat = threat;
      }
    }
  }
  // Leaves a running attack alone when the choice is the same, including no target before and
  // after.
  if ((best ? best->id : 0) == npc.fighting) return;
  // Read before stopAttack, so that the old timer can be put back after the switch.
  const wallTime nextAttack = npc.nextAttack;
  stopAttack(zone, npc, outbox);
  if (!best) return;
  startAttack(zone, npc, *best, now, outbox);
  // Switching targets keeps the attack timer.
  if (nextAttack != wallTime{}) npc.nextAttack = nextAttack;
}

void advanceNPCRegeneration(server& zone, wallTime now, combatOutbox& outbox, actionSlice part) {
  // Whom the fighters attack, taken once: an NPC out of combat that nobody
  // attacks gets the quiet update.
  const std::vector<std::uint32_t> attacked = attackedNow(zone);
  // In parts the set is brought up to date with the period's first part only
  // (as the NPC step does); the others skip the NPCs that left the zone since.
  const bool fresh = part.zoneWide();
  for (const auto& [id, npc] : fresh ? simulationNPCs(zone, now) : zone.simulatedNPCs) {
    if (!npc || npc->health == 0 || !part.has(id)) continue;
    if (!fresh) {
      // The id may be gone or belong to another object by now, so the pointer is compared as well.
      const auto live = zone.characters.find(id);
      if (live == zone.characters.end() || live->second != npc) continue;
    }
    // The first pass only starts the clock; health is gained from the next full period on.
    if (npc->regenerationAt == wallTime{}) {
      npc->regenerationAt = now;
      continue;
    }
    const auto gap = now - npc->regenerationAt;
    if (gap < regenerationPeriod) continue;
    // Moves on by whole periods and keeps the rest: after 5 s the time advances by 4 s. A late
    // pass still gives one gain and does not make up for the periods it missed.
    npc->regenerationAt += (gap / regenerationPeriod) * regenerationPeriod;
    npc->regenerationSeconds += 2;
    const std::uint32_t maximum = maximumHealth(*zone.statTables, *npc);
    const std::uint32_t before = npc->health;
    if (npc->fighting != 0) {
      // In combat the gain is 3 health whenever the counter reaches a multiple of 60, which is
      // every 30th step. The counter also runs outside combat.
      if (npc->regenerationSeconds % 60 == 0) npc->health = std::min<std::uint64_t>(maximum, npc->health + 3ull);
    } else {
      // Out of combat a step gives 1/120 of the maximum and at least 1: 8 for a maximum of 1000, 1
      // for 100.
      const std::uint64_t gain = std::max<std::uint32_t>(1, maximum / 120);
      npc->health = static_cast<std::uint32_t>(std::min<std::uint64_t>(maximum, npc->health + gain));
    }
    // A changed value is always told. An unchanged one is repeated only for an NPC that neither
    // fights nor is attacked.
    if (npc->health != before) {
      queueHealthSnapshot(zone, outbox, *npc);
    } else if (npc->fighting == 0 && !std::binary_search(attacked.begin(), attacked.end(), npc->id)) {
      queueHealthSnapshot(zone, outbox, *npc);
    }
  }
}

std::vector<std::uint8_t> healthSnapshotPacket(const character& c) {
  std::array<std::uint8_t, 16> body{};
  // The health takes the first 4 of 16 bytes; the rest stay zero.
  putU32(body, 0, c.health);
  return messagePacket(healthSnapshotMessage, characterIdentity, c.id, body);
}

void queueHealthSnapshot(server& zone, combatOutbox& outbox, const character& c) {
  queueCombat(zone, outbox, c, c, {healthSnapshotPacket(c)});
}

std::vector<std::uint32_t> attackedNow(const server& zone) {
  std::vector<std::uint32_t> attacked;
  attacked.reserve(zone.fighting.size());
  for (const auto& [id, f] : zone.fighting)
    if (f) attacked.push_back(f->fighting);
  // The binary searches rely on this order. An id attacked by several fighters appears several
  // times, which does them no harm.
  std::sort(attacked.begin(), attacked.end());
  return attacked;
}

void queueQuietHealth(server& zone, combatOutbox& outbox, const character& c, std::span<const std::uint32_t> attacked) {
  if (c.fighting != 0 || std::binary_search(attacked.begin(), attacked.end(), c.id)) return;
  queueHealthSnapshot(zone, outbox, c);
}

// Walks all fighters on each call. A step over many characters should take attackedNow once and
// use the other overload.
void queueQuietHealth(server& zone, combatOutbox& outbox, const character& c) {
  if (c.fighting != 0) return;
  for (const auto& [id, f] : zone.fighting) {
    if (f && f->fighting == c.id) return;
  }
  queueHealthSnapshot(zone, outbox, c);
}

}  // namespace qv
