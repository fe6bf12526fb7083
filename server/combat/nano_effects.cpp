#include "combat/nano_effects.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/damage_outcome.hpp"
#include "combat/heals.hpp"
#include "combat/nano_casts.hpp"
#include "combat/combat_skills.hpp"
#include "combat/threat.hpp"
#include "database/database_writer.hpp"
#include "database/savepoint_batch.hpp"
#include "database/player_write.hpp"
#include "item_rules/equipment_rules.hpp"
#include "items/equipment.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "movement/sneaking.hpp"
#include "npc_rules/npc_outcome.hpp"
#include "npc_rules/npc_packets.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "social/team_packets.hpp"
#include "teams/teams.hpp"
#include "stats/nano_records.hpp"
#include "task/log.hpp"
#include "world/character_stats.hpp"
#include "world/npc_activity.hpp"
#include "world/world_services.hpp"

#include <array>
#include <optional>

namespace qv {

namespace {

constexpr std::uint32_t nanoEffectIdentity = 53019;
constexpr std::size_t nanoEffectRemovalLength = 36;

std::vector<std::uint8_t> actionPacket(std::uint32_t id, const std::array<std::uint32_t, 5>& words) {
  std::array<std::uint8_t, 20> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

std::shared_ptr<worldClient> connectedClient(server& zone, std::uint32_t id) {
  auto found = zone.clients.find(id);
  return found == zone.clients.end() ? nullptr : found->second;
}

// The maximum nano as the client adds the items' own bonuses to it.
std::int64_t shownNanoMaximum(server& zone, const character& c) {
  std::int64_t value = maximumNano(*zone.statTables, c);
  if (c.inventory) {
    for (const ownedItem& item : c.inventory->Items) value -= equipmentBonus(gameTables(zone), item, maxNanoStat, 0);
  }
  return value;
}

std::int64_t shownHealthMaximum(server& zone, const character& c) {
  return std::int64_t{maximumHealth(*zone.statTables, c)} - directHealthBonus(*zone.statTables, c);
}

}  // namespace

// A changed maximum (without bonuses) for those who see the character in its
// playfield, the nano maximum only for itself and its team mates in view. A
// team mate is shown the value with the bonuses it was shown last, so that
// its display stays consistent with the full message it had.
void queueResourceMaximum(server& zone, combatOutbox& outbox, const character& c, std::uint32_t stat,
                          std::uint32_t value) {
  const statContent& t = *zone.statTables;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || !knows(*client, c)) continue;
    const auto viewer = zone.characters.find(client->id);
    if (viewer == zone.characters.end() || !viewer->second || viewer->second->playfield != c.playfield) continue;
    const bool own = client->id == c.id;
    if (stat == maxNanoStat && !own) {
      const auto& team = viewer->second->team;
      if (!c.team || !team || c.team->id != team->id) continue;
    }
    std::int64_t sent = value;
    if (own) {
      if (stat == maxHealthStat) {
        const std::int32_t items = c.inventory ? itemsBonus(gameTables(zone), c.inventory->Items, stat) : 0;
        sent += std::int64_t{items} - equipmentBonus(t, c, stat);
      }
    } else if (const auto shown = client->absorbedBonuses.find(c.id); shown != client->absorbedBonuses.end()) {
      sent += stat == maxHealthStat ? shown->second.health : shown->second.nano;
    }
    queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, stat, static_cast<std::uint32_t>(sent))));
  }
}

requirementEvaluable nanoRequirementEvaluable(const statContent& t) {
  return [&t](const ItemRequirement& r) {
    static const character empty{};
    return meetsStatRequirement(t, empty, r.Stat, r.Value, r.Operator).known;
  };
}

bool statBuffNano(const server& zone, std::uint32_t program) {
  return statBuffNano(gameTables(zone), program, nanoRequirementEvaluable(*zone.statTables));
}

std::uint32_t maximumNCU(const server& zone, const character& c) {
  return static_cast<std::uint32_t>(8 + equipmentBonus(*zone.statTables, c, 181));
}

bool acceptsNano(const server& zone, const character& c, std::uint32_t program) {
  return acceptsNano(gameTables(zone), c.activeNanos, maximumNCU(zone, c), program);
}

gameMessages activeNanoPackets(const character& c, wallTime now) {
  gameMessages out;
  for (const activeNano& n : c.activeNanos) {
    const nanoseconds left = remainingAt(n, now);
    if (left <= nanoseconds(0)) continue;
    const auto hundredths = static_cast<std::uint32_t>((left.count() + 9'999'999) / 10'000'000);
    out.push_back(actionPacket(c.id, {effectStartedAction, nanoEffectIdentity, n.program, n.caster, hundredths}));
  }
  return out;
}

error playerNanosWrite::persist(transaction& tx) {
  if (error err = writeActiveNanos(tx, player, effects, now)) return err;
  if (!updateVitals) return {};
  const std::array<sqlValue, 2> values{sqlValue(health), sqlValue(nano)};
  return updateRecord(tx, "characters", player, "health, nano", values);
}

error saveActiveNanos(server& zone, character& c, wallTime now) {
  if (c.npc) {
    auto award = saveDamageOutcome(zone, c, now);
    return award ? error{} : award.error();
  }
  playerNanosWrite write;
  write.player = c.id;
  write.health = c.health;
  write.nano = c.nano;
  write.effects = c.activeNanos;
  write.now = now;
  write.updateVitals = c.health != c.savedVitals.Health || c.nano != c.savedVitals.Nano;
  if (error err = commitWrite(zone, write)) return err;
  if (write.updateVitals) {
    c.savedVitals.Health = c.health;
    c.savedVitals.Nano = c.nano;
  }
  return {};
}

error removeNano(server& zone, character& c, std::size_t index, wallTime now, combatOutbox& outbox) {
  if (index >= c.activeNanos.size()) return {};
  character next = c;
  const activeNano removed = next.activeNanos[index];
  next.activeNanos.erase(next.activeNanos.begin() + static_cast<std::ptrdiff_t>(index));
  if (!next.npc) {
    next.health = std::min(next.health, maximumHealth(*zone.statTables, next));
    next.nano = std::min(next.nano, maximumNano(*zone.statTables, next));
  }
  updateMovementPermission(movementTablesOf(zone), next, c, now);
  if (error err = saveActiveNanos(zone, next, now)) return err;
  const character before = std::move(c);
  c = std::move(next);
  queueCombat(zone, outbox, c, c, {actionPacket(c.id, {nanoRemovalAction, 0, 0, removed.caster, removed.program})});
  if (removed.program == featureNanoProgram) {
    queueCombat(zone, outbox, c, c, {characterStatPacket(c.id, featureStat, features(c, now))});
  }
  if (!c.npc) finishResourceChange(zone, c, now, before, outbox);
  return {};
}

void finishResourceChange(server& zone, character& c, wallTime now, const character& before, combatOutbox& outbox) {
  if (c.npc) {
    if (before.motion && before.motion->moving && (!c.motion || !c.motion->moving)) {
      queueCombat(zone, outbox, c, c, {npcRoutePacket(c, c.position), npcMovementPacket(c, 22)});
    }
    return;
  }
  auto client = connectedClient(zone, c.id);
  if (client && (maximumHealth(*zone.statTables, before) != maximumHealth(*zone.statTables, c) ||
                 nanoBonus(*zone.statTables, before, runSpeedStat) != nanoBonus(*zone.statTables, c, runSpeedStat))) {
    // The movement up to now ran at the previous speed.
    character moved = before;
    if (moved.followTarget == 0) advanceMovement(movementTablesOf(zone), moved, now);
    c.position = moved.position;
    c.rotation = moved.rotation;
    c.movement = moved.movement;
    c.roomState = moved.roomState;
  }
  const std::int64_t health = shownHealthMaximum(zone, c);
  if (health != shownHealthMaximum(zone, before))
    queueResourceMaximum(zone, outbox, c, maxHealthStat, static_cast<std::uint32_t>(health));
  const std::int64_t nano = shownNanoMaximum(zone, c);
  if (nano != shownNanoMaximum(zone, before))
    queueResourceMaximum(zone, outbox, c, maxNanoStat, static_cast<std::uint32_t>(nano));
  if (c.health != before.health) queueHealthSnapshot(zone, outbox, c);
  if (c.nano != before.nano && client)
    queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, nanoStat, c.nano)));
  queueTeamResources(zone, outbox, c);
}

void finishResourceChange(server& zone, character& c, const character& before, combatOutbox& outbox) {
  finishResourceChange(zone, c, zone.clock->wallNow(), before, outbox);
}

error pauseActiveNanos(server& zone, character& c, wallTime now) {
  if (c.activeNanos.empty()) return {};
  std::vector<activeNano> paused = c.activeNanos;
  for (activeNano& n : paused) {
    n.remaining = remainingAt(n, now);
    n.tickDelay = tickDelayAt(n, now);
    n.expiresAt = wallTime{};
    n.nextTick = wallTime{};
  }
  c.activeNanos = std::move(paused);
  return saveActiveNanos(zone, c, now);
}

namespace {

// The run-out effects of one character taken off a copy, with the write that
// stores the copy.
struct nanoExpiry {
  std::shared_ptr<character> held;
  character next;
  std::vector<activeNano> removed{};  // in removal order, last first
  std::shared_ptr<databaseWrite> write{};
  std::shared_ptr<npcOutcomeWrite> npc{};
  bool playerVitals = false;
};

// Builds the expiry of `held` at `now`; none when nothing ran out or the
// NPC's outcome cannot be prepared (logged, tried again next step).
std::optional<nanoExpiry> prepareNanoExpiry(server& zone, const std::shared_ptr<character>& held, wallTime now) {
  const character& c = *held;
  std::optional<nanoExpiry> e;
  for (std::size_t i = c.activeNanos.size(); i-- > 0;) {
    const activeNano& n = c.activeNanos[i];
    if (remainingAt(n, now) > nanoseconds(0) || n.ticksLeft != 0) continue;
    if (!e) e.emplace(nanoExpiry{.held = held, .next = c});
    e->removed.push_back(n);
    e->next.activeNanos.erase(e->next.activeNanos.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!e) return e;
  character& next = e->next;
  if (!next.npc) {
    next.health = std::min(next.health, maximumHealth(*zone.statTables, next));
    next.nano = std::min(next.nano, maximumNano(*zone.statTables, next));
  }
  updateMovementPermission(movementTablesOf(zone), next, c, now);
  if (next.npc) {
    auto prepared = prepareNPCOutcome(zone, next, now);
    if (!prepared) {
      logf("Nano expiration: {}", prepared.error());
      return std::nullopt;
    }
    e->npc = *prepared;
    e->write = e->npc;
    return e;
  }
  auto write = std::make_shared<playerNanosWrite>();
  write->player = next.id;
  write->health = next.health;
  write->nano = next.nano;
  write->effects = next.activeNanos;
  write->now = now;
  write->updateVitals = next.health != next.savedVitals.Health || next.nano != next.savedVitals.Nano;
  e->playerVitals = write->updateVitals;
  e->write = std::move(write);
  return e;
}

// The step's expiry writes in one commit, each inside a savepoint of its own
// so that a failing write fails alone (its character keeps its effects and is
// tried again next step). When the batch fails as a whole (a write ended the
// transaction), every write is tried again on its own, as the writer groups
// them, so that one such write cannot hold back the others.
std::vector<error> storeNanoExpiries(server& zone, const std::vector<nanoExpiry>& pending) {
  std::vector<std::shared_ptr<databaseWrite>> writes;
  writes.reserve(pending.size());
  for (const nanoExpiry& e : pending) writes.push_back(e.write);
  if (writes.size() > 1) {
    auto batch = std::make_shared<databaseSavepointBatch>(writes);
    if (!zone.databaseWriter.commit(batch)) return batch->outcomes;
  }
  std::vector<reply<error>> replies;
  replies.reserve(writes.size());
  for (const auto& w : writes) replies.push_back(zone.databaseWriter.submit(w));
  std::vector<error> out;
  out.reserve(replies.size());
  for (auto& r : replies) out.push_back(r.get());
  return out;
}

}  // namespace

// Each character's removals are stored before they are installed, as one
// removal would be; the writes of the step share one commit instead of one
// fsync each (or one per group of the writer).
void advanceNanoBuffs(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                      combatOutbox& outbox) {
  std::vector<nanoExpiry> pending;
  for (const std::shared_ptr<character>& held : characters) {
    if (!held) continue;
    if (held->npc && !npcActive(zone, *held, now)) continue;
    if (auto e = prepareNanoExpiry(zone, held, now)) pending.push_back(std::move(*e));
  }
  const std::vector<error> stored = storeNanoExpiries(zone, pending);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    nanoExpiry& e = pending[i];
    if (const error& err = stored[i]) {
      logf("Nano expiration: {}", err);
      continue;
    }
    character& c = *e.held;
    if (e.npc) {
      rememberNPCOutcome(zone, e.next, now, e.npc->state);
    } else if (e.playerVitals) {
      e.next.savedVitals.Health = e.next.health;
      e.next.savedVitals.Nano = e.next.nano;
    }
    const character before = std::move(c);
    c = std::move(e.next);
    for (const activeNano& removed : e.removed) {
      queueCombat(zone, outbox, c, c, {actionPacket(c.id, {nanoRemovalAction, 0, 0, removed.caster, removed.program})});
      if (removed.program == featureNanoProgram)
        queueCombat(zone, outbox, c, c, {characterStatPacket(c.id, featureStat, features(c, now))});
    }
    if (!c.npc) finishResourceChange(zone, c, now, before, outbox);
  }
}

void advanceNanos(server& zone, wallTime now) {
  expirePets(zone, now);
  std::vector<std::shared_ptr<character>> carrying;
  for (const auto& [id, c] : zone.characters) {
    if (c && !c->activeNanos.empty()) carrying.push_back(c);
  }
  combatOutbox outbox;
  if (!carrying.empty()) {
    advancePeriodicNanos(zone, now, carrying, outbox);
    advanceHealingNanos(zone, now, carrying, outbox);
    advanceNanoBuffs(zone, now, carrying, outbox);
  }
  advanceNanoCasts(zone, now, outbox);
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
