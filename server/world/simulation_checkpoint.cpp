#include "world/simulation_checkpoint.hpp"

#include "world/character_record.hpp"
#include "world/item_store.hpp"
#include "world/npc_state.hpp"
#include "world/zone_runtime.hpp"

namespace qv {

void accumulateConnectedTime(character& c, wallTime t) {
  if (c.connectedAt == wallTime{} || t < c.connectedAt) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t - c.connectedAt);
  c.connectedSeconds += seconds.count();
  c.connectedAt += seconds;
}

void playerCheckpoint::include(const statContent& t, character& c, wallTime time) {
  accumulateConnectedTime(c, time);
  const playerPosition position = currentPosition(c);
  const playerVitals current = vitals(c);
  const bool changed = position != c.savedPosition || current != c.savedVitals;
  const bool connectedChanged = c.connectedSeconds != c.savedConnectedSeconds;
  playerCheckpointBasis basis{.id = c.id,
                              .position = c.savedPosition,
                              .vitals = c.savedVitals,
                              .nextSave = c.nextPositionSave,
                              .write = -1,
                              .connectedSeconds = c.savedConnectedSeconds};
  if (changed || connectedChanged || !c.activeNanos.empty()) {
    playerPositionWrite w;
    w.record = record(t, c);
    w.effects = c.activeNanos;
    w.now = time;
    w.updatePosition = changed;
    w.connectedSeconds = c.connectedSeconds;
    w.updateConnectedTime = connectedChanged;
    basis.write = static_cast<std::int64_t>(writes.size());
    writes.push_back(std::move(w));
  }
  due.push_back(std::move(basis));
}

error playerCheckpoint::persist(transaction& tx) {
  for (auto& w : writes)
    if (error err = w.persist(tx)) return err;
  return {};
}

error simulationCheckpoint::persist(transaction& tx) {
  if (error err = players.persist(tx)) return err;
  return npcs.persist(tx);
}

bool simulationCheckpoint::empty() const { return players.writes.empty() && npcs.empty(); }

playerCheckpoint preparePlayerCheckpoint(server& s, wallTime time) {
  playerCheckpoint out;
  const auto consider = [&](character* c) {
    if (!c || c->savedProfile.ID == 0 || time < c->nextPositionSave) return;
    out.include(*s.statTables, *c, time);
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
                           const std::vector<playerCheckpointBasis>& due, wallTime time) {
  for (const auto& basis : due) {
    auto found = s.characters.find(basis.id);
    if (found == s.characters.end() || !found->second) continue;
    character& c = *found->second;
    // Another save applied since preparation wins; the player stays due.
    if (!(c.savedPosition == basis.position) || !(c.savedVitals == basis.vitals) || c.nextPositionSave != basis.nextSave ||
        c.savedConnectedSeconds != basis.connectedSeconds)
      continue;
    if (basis.write >= 0 && static_cast<std::size_t>(basis.write) < writes.size()) {
      const playerPositionWrite& w = writes[static_cast<std::size_t>(basis.write)];
      c.savedPosition = editor(w.record.Position);
      c.savedVitals = w.record.Vitals;
      c.savedConnectedSeconds = w.connectedSeconds;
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
  return out;
}

void applySimulationCheckpoint(server& s, const simulationCheckpoint& checkpoint) {
  applyPlayerCheckpoint(s, checkpoint.players.writes, checkpoint.players.due, checkpoint.now);
  const npcCheckpoint& n = checkpoint.npcs.checkpoint;
  applyNPCCheckpoint(s, n.previous, n.saved, n.removed);
  s.activeNPCs = checkpoint.active;
}

}  // namespace qv
