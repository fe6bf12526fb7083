#include "world/simulation_checkpoint.hpp"

#include "database/player_ids.hpp"
#include "world/character_record.hpp"
#include "world/item_store.hpp"
#include "world/npc_state.hpp"
#include "world/zone_runtime.hpp"
#include "task/log.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

void accumulateConnectedTime(character& c, wallTime t) {
  if (c.connectedAt == wallTime{} || t < c.connectedAt) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t - c.connectedAt);
  c.connectedSeconds += seconds.count();
  c.connectedAt += seconds;
}

namespace {

bool finitePlace(const vec3& p, const quaternion& q) {
  return std::ranges::all_of(p, [](float v) { return std::isfinite(v); }) &&
         std::ranges::all_of(q, [](float v) { return std::isfinite(v); });
}

// A place that is not a number can be neither stored nor simulated: the
// character goes back to where it was last stored (or the playfield's origin
// with no rotation when even that is unusable) and stops.
void repairPlace(character& c) {
  if (finitePlace(c.position, c.rotation)) return;
  const playerPosition& saved = c.savedPosition;
  const bool usable = saved.Playfield == c.playfield && finitePlace(saved.Position, saved.Rotation);
  c.position = usable ? saved.Position : vec3{};
  c.rotation = usable ? saved.Rotation : quaternion{0, 0, 0, 1};
  c.movement.reset();
  logf("Character {} position or rotation is not finite; placed at its last saved position", c.id);
}

}  // namespace

void playerCheckpoint::include(const statContent& t, character& c, wallTime time, std::int64_t running) {
  repairPlace(c);
  accumulateConnectedTime(c, time);
  if (c.connectedAt != wallTime{} && running >= 0) c.presentAt = running;
  const playerPosition position = currentPosition(c);
  const playerVitals current = vitals(c);
  const bool changed = position != c.savedPosition || current != c.savedVitals;
  const bool connectedChanged = c.connectedSeconds != c.savedConnectedSeconds;
  const bool presenceChanged = c.presentAt != c.savedPresentAt;
  playerCheckpointBasis basis{.id = c.id,
                              .position = c.savedPosition,
                              .vitals = c.savedVitals,
                              .nextSave = c.nextPositionSave,
                              .write = -1,
                              .connectedSeconds = c.savedConnectedSeconds,
                              .presentAt = c.savedPresentAt};
  if (changed || connectedChanged || presenceChanged || !c.activeNanos.empty()) {
    playerPositionWrite w;
    w.record = record(t, c);
    w.effects = c.activeNanos;
    w.now = time;
    w.updatePosition = changed;
    w.connectedSeconds = c.connectedSeconds;
    w.updateConnectedTime = connectedChanged;
    if (presenceChanged) w.presentAt = c.presentAt;
    basis.write = static_cast<std::int64_t>(writes.size());
    writes.push_back(std::move(w));
  }
  due.push_back(std::move(basis));
}

error playerCheckpoint::persist(transaction& tx) {
  // Runs again from the start when a neighbour's failure ended the
  // transaction.
  unsaved.clear();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (error err = tx.savepoint()) return err;
    error err = writes[i].persist(tx);
    if (!tx.active())
      return err ? err : errorf("character {} write ended its transaction", writes[i].record.Profile.ID);
    if (err) {
      if (error undone = tx.rollbackToSavepoint()) return undone;
      unsaved.push_back({writes[i].record.Profile.ID, static_cast<std::int64_t>(i), std::move(err)});
      continue;
    }
    if (error released = tx.releaseSavepoint()) return released;
  }
  return {};
}

error simulationCheckpoint::persist(transaction& tx) {
  if (error err = players.persist(tx)) return err;
  if (error err = npcs.persist(tx)) return err;
  // A process killed later still keeps the time the world ran up to here.
  return running >= 0 ? raiseWorldRunningSeconds(tx, running) : error{};
}

bool simulationCheckpoint::empty() const { return players.writes.empty() && npcs.empty(); }

playerCheckpoint preparePlayerCheckpoint(server& s, wallTime time) {
  playerCheckpoint out;
  const std::int64_t running = worldRunningSeconds(s);
  const auto consider = [&](character* c) {
    if (!c || c->savedProfile.ID == 0 || time < c->nextPositionSave) return;
    out.include(*s.statTables, *c, time, running);
  };
  if (s.zone) {
    for (const auto& [id, c] : s.zone->players) consider(c.get());
  } else {
    // Before the zones exist: the players by ascending id.
    for (auto it = s.characters.lower_bound(1); it != s.characters.end() && it->first <= s.nextCharacter; ++it)
      consider(it->second.get());
  }
  return out;
}

void applyPlayerCheckpoint(server& s, const std::vector<playerPositionWrite>& writes,
                           const std::vector<playerCheckpointBasis>& due, wallTime time,
                           const std::vector<unsavedPlayer>& unsaved) {
  for (const auto& basis : due) {
    auto found = s.characters.find(basis.id);
    if (found == s.characters.end() || !found->second) continue;
    character& c = *found->second;
    // Another save applied since preparation wins; the player stays due.
    if (!(c.savedPosition == basis.position) || !(c.savedVitals == basis.vitals) ||
        c.nextPositionSave != basis.nextSave || c.savedConnectedSeconds != basis.connectedSeconds ||
        c.savedPresentAt != basis.presentAt)
      continue;
    // An unsaved player keeps its saved copies, so its changes are written
    // again on its next grid point.
    const bool failed = std::ranges::any_of(unsaved, [&](const unsavedPlayer& u) { return u.write == basis.write; });
    if (!failed && basis.write >= 0 && static_cast<std::size_t>(basis.write) < writes.size()) {
      const playerPositionWrite& w = writes[static_cast<std::size_t>(basis.write)];
      c.savedPosition = editor(w.record.Position);
      c.savedVitals = w.record.Vitals;
      c.savedConnectedSeconds = w.connectedSeconds;
      if (w.presentAt >= 0) c.savedPresentAt = w.presentAt;
    }
    // The next point of the player's grid after `time`; the quotient truncates
    // toward zero, so a checkpoint before the due time (a final one) keeps
    // the grid point ahead of it.
    const auto periods = (time - basis.nextSave) / playerSaveGridPeriod;
    c.nextPositionSave = basis.nextSave + (periods + 1) * playerSaveGridPeriod;
  }
}

simulationCheckpoint prepareSimulationCheckpoint(server& s, wallTime time) {
  simulationCheckpoint out;
  out.players = preparePlayerCheckpoint(s, time);
  out.active = npcIDs(simulationNPCs(s, time));
  itemStore store;
  store.checkpointAt = time;
  out.npcs = prepareNPCWrite(s, out.active, store);
  out.now = time;
  if (s.runningTime.since) out.running = worldRunningSeconds(s);
  return out;
}

void applySimulationCheckpoint(server& s, const simulationCheckpoint& checkpoint) {
  applyPlayerCheckpoint(s, checkpoint.players.writes, checkpoint.players.due, checkpoint.now,
                        checkpoint.players.unsaved);
  const npcCheckpoint& n = checkpoint.npcs.checkpoint;
  applyNPCCheckpoint(s, n.previous, n.saved, n.removed);
  s.activeNPCs = checkpoint.active;
}

error unsavedPlayers(const simulationCheckpoint& checkpoint) {
  std::vector<error> failures;
  for (const unsavedPlayer& u : checkpoint.players.unsaved) {
    failures.push_back(errorf("character {} not saved: {}", u.id, u.failure));
  }
  return error::join(std::move(failures));
}

}  // namespace qv
