#include "combat/nano_effects.hpp"
#include "protocol/message_types.hpp"
#include "stats/stat_ids.hpp"

#include "combat/combat_skills.hpp"
#include "combat/damage_outcome.hpp"
#include "combat/heals.hpp"
#include "combat/nano_casts.hpp"
#include "combat/threat.hpp"
#include "database/database_writer.hpp"
#include "database/player_write.hpp"
#include "database/savepoint_batch.hpp"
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
#include "protocol/identity_types.hpp"
#include "protocol/message_packet.hpp"
#include "stats/nano_records.hpp"
#include "task/log.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/teams.hpp"
#include "world/character_stats.hpp"
#include "world/npc_activity.hpp"
#include "world/world_services.hpp"

#include <array>
#include <exception>
#include <optional>

namespace qv {

namespace {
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
    out.push_back(actionPacket(c.id, {effectStartedAction, nanoProgramIdentity, n.program, n.caster, hundredths}));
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

namespace {

// The character as one removal of effect `index` leaves it: a player's
// health and nano clamped to the maxima without the effect, a root that
// ended freed. Nothing is stored.
character withoutNano(server& zone, const character& c, std::size_t index, wallTime now) {
  character next = c;
  next.activeNanos.erase(next.activeNanos.begin() + static_cast<std::ptrdiff_t>(index));
  if (!next.npc) {
    next.health = std::min(next.health, maximumHealth(*zone.statTables, next));
    next.nano = std::min(next.nano, maximumNano(*zone.statTables, next));
  }
  updateMovementPermission(movementTablesOf(zone), next, c, now);
  return next;
}

// Installs a stored removal of `removed` and queues what it changed: the end
// of the effect, the feature stat for the implant window, then a player's
// resource notifications.
void installNanoRemoval(server& zone, character& c, character next, const activeNano& removed, wallTime now,
                        combatOutbox& outbox) {
  const character before = std::move(c);
  c = std::move(next);
  queueCombat(zone, outbox, c, c, {actionPacket(c.id, {nanoRemovalAction, 0, 0, removed.caster, removed.program})});
  if (removed.program == featureNanoProgram) {
    queueCombat(zone, outbox, c, c, {characterStatPacket(c.id, featureStat, features(c, now))});
  }
  if (!c.npc) finishResourceChange(zone, c, now, before, outbox);
}

}  // namespace

error removeNano(server& zone, character& c, std::size_t index, wallTime now, combatOutbox& outbox) {
  if (index >= c.activeNanos.size()) return {};
  const activeNano removed = c.activeNanos[index];
  character next = withoutNano(zone, c, index, now);
  if (error err = saveActiveNanos(zone, next, now)) return err;
  installNanoRemoval(zone, c, std::move(next), removed, now, outbox);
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

// The removals of one character's run-out effects, last first, each stored
// as the state it leaves (a write per removal, as `removeNano` would store
// it). Run as one write: each removal inside a savepoint of its own,
// stopping at the first that fails, since the later ones were built on it.
class nanoExpiryChain final : public databaseWrite {
 public:
  error persist(transaction& tx) override {
    stored = 0;
    failure = {};
    for (const auto& write : writes) {
      if (error err = tx.savepoint()) return err;
      error err = persistRemoval(*write, tx);
      if (!tx.active()) return err ? err : errorf("database write ended its transaction");
      if (err) {
        failure = std::move(err);
        return tx.rollbackToSavepoint();
      }
      if (error kept = tx.releaseSavepoint()) return kept;
      ++stored;
    }
    return {};
  }

  std::vector<std::shared_ptr<databaseWrite>> writes;
  std::size_t stored = 0;  // the leading writes that were kept
  error failure;           // of the write after them

 private:
  static error persistRemoval(databaseWrite& write, transaction& tx) {
    try {
      return write.persist(tx);
    } catch (const std::exception& e) {
      // As in the writer: a library exception inside a write fails that write.
      return errorf("database write: {}", e.what());
    }
  }
};

struct nanoExpiry {
  std::shared_ptr<character> held;
  std::vector<std::size_t> indices{};                   // of the run-out effects in the live list, last first
  std::vector<std::shared_ptr<npcOutcomeWrite>> npc{};  // an NPC's write of each removal
  std::vector<bool> playerVitals{};                     // whether a player's removal stored its vitals
  std::shared_ptr<nanoExpiryChain> chain = std::make_shared<nanoExpiryChain>();
};

// Builds the expiry of `held` at `now`; none when nothing ran out. The
// writes stop before a removal whose NPC outcome cannot be prepared; that
// removal and the ones after it are left to `removeNano`, which logs.
std::optional<nanoExpiry> prepareNanoExpiry(server& zone, const std::shared_ptr<character>& held, wallTime now) {
  const character& c = *held;
  std::optional<nanoExpiry> e;
  for (std::size_t i = c.activeNanos.size(); i-- > 0;) {
    const activeNano& n = c.activeNanos[i];
    if (remainingAt(n, now) > nanoseconds(0) || n.ticksLeft != 0) continue;
    if (!e) e.emplace(nanoExpiry{.held = held});
    e->indices.push_back(i);
  }
  if (!e) return e;
  character state = c;
  for (const std::size_t index : e->indices) {
    character next = withoutNano(zone, state, index, now);
    if (next.npc) {
      auto prepared = prepareNPCOutcome(zone, next, now);
      if (!prepared) break;
      e->npc.push_back(*prepared);
      e->chain->writes.push_back(*prepared);
    } else {
      auto write = std::make_shared<playerNanosWrite>();
      write->player = next.id;
      write->health = next.health;
      write->nano = next.nano;
      write->effects = next.activeNanos;
      write->now = now;
      write->updateVitals = next.health != next.savedVitals.Health || next.nano != next.savedVitals.Nano;
      if (write->updateVitals) {
        next.savedVitals.Health = next.health;
        next.savedVitals.Nano = next.nano;
      }
      e->playerVitals.push_back(write->updateVitals);
      e->chain->writes.push_back(std::move(write));
    }
    state = std::move(next);
  }
  return e;
}

// The step's expiries in one commit, each character's inside a savepoint of
// its own so that one character's failure holds back nobody else. When the
// batch fails as a whole (a write ended the transaction), every character's
// removals are tried again on their own, as the writer groups them.
void storeNanoExpiries(server& zone, const std::vector<nanoExpiry>& pending) {
  std::vector<std::shared_ptr<databaseWrite>> writes;
  for (const nanoExpiry& e : pending)
    if (!e.chain->writes.empty()) writes.push_back(e.chain);
  if (writes.empty()) return;
  if (writes.size() > 1) {
    auto batch = std::make_shared<databaseSavepointBatch>(writes);
    if (!zone.databaseWriter.commit(batch)) {
      for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!batch->outcomes[i]) continue;
        auto& chain = static_cast<nanoExpiryChain&>(*writes[i]);
        chain.stored = 0;
        chain.failure = batch->outcomes[i];
      }
      return;
    }
  }
  std::vector<reply<error>> replies;
  replies.reserve(writes.size());
  for (const auto& w : writes) replies.push_back(zone.databaseWriter.submit(w));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (error err = replies[i].get()) {
      auto& chain = static_cast<nanoExpiryChain&>(*writes[i]);
      chain.stored = 0;
      chain.failure = std::move(err);
    }
  }
}

}  // namespace

// Each removal is stored before it is installed, as `removeNano` would store
// it; the writes of the step share one commit instead of one fsync each. The
// clients see each removal's messages in turn, as if it had been removed alone.
void advanceNanoBuffs(server& zone, wallTime now, std::span<const std::shared_ptr<character>> characters,
                      combatOutbox& outbox) {
  std::vector<nanoExpiry> pending;
  for (const std::shared_ptr<character>& held : characters) {
    if (!held) continue;
    if (held->npc && !npcActive(zone, *held, now)) continue;
    if (auto e = prepareNanoExpiry(zone, held, now)) pending.push_back(std::move(*e));
  }
  storeNanoExpiries(zone, pending);
  for (nanoExpiry& e : pending) {
    character& c = *e.held;
    const nanoExpiryChain& chain = *e.chain;
    for (std::size_t k = 0; k < chain.stored; ++k) {
      const std::size_t index = e.indices[k];
      const activeNano removed = c.activeNanos[index];
      character next = withoutNano(zone, c, index, now);
      if (next.npc) {
        rememberNPCOutcome(zone, next, now, e.npc[k]->state);
      } else if (e.playerVitals[k]) {
        next.savedVitals.Health = next.health;
        next.savedVitals.Nano = next.nano;
      }
      installNanoRemoval(zone, c, std::move(next), removed, now, outbox);
    }
    std::size_t k = chain.stored;
    if (k < chain.writes.size()) {
      logf("Nano expiration: {}", chain.failure);
      ++k;
    }
    // The rest were built on a removal that did not happen: each is stored
    // on its own from the live state.
    for (; k < e.indices.size(); ++k) {
      if (error err = removeNano(zone, c, e.indices[k], now, outbox)) logf("Nano expiration: {}", err);
    }
  }
}

void advanceNanosOf(server& zone, std::uint32_t id, wallTime now, actionSlice part, combatOutbox& outbox) {
  // Its own part runs in this step: its stages ran at this very time, before
  // any completion or swing.
  if (part.has(id)) return;
  const auto found = zone.characters.find(id);
  if (found == zone.characters.end() || !found->second || found->second->activeNanos.empty()) return;
  const std::shared_ptr<character> held = found->second;
  const std::span<const std::shared_ptr<character>> one(&held, 1);
  advancePeriodicNanos(zone, now, one, outbox);
  advanceHealingNanos(zone, now, one, outbox);
  advanceNanoBuffs(zone, now, one, outbox);
}

void advanceNanos(server& zone, wallTime now, actionSlice part) {
  // The pets' expiry serves the zone as a whole; each character's effects run
  // in its own part of the step.
  if (part.zoneWide()) expirePets(zone, now);
  std::vector<std::shared_ptr<character>> carrying;
  for (const auto& [id, c] : zone.characters) {
    if (c && !c->activeNanos.empty() && part.has(id)) carrying.push_back(c);
  }
  combatOutbox outbox;
  if (!carrying.empty()) {
    advancePeriodicNanos(zone, now, carrying, outbox);
    advanceHealingNanos(zone, now, carrying, outbox);
    advanceNanoBuffs(zone, now, carrying, outbox);
  }
  advanceNanoCasts(zone, now, outbox, part);
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
