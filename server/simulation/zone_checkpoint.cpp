#include "simulation/zone_checkpoint.hpp"

#include "task/log.hpp"
#include "world/item_store.hpp"
#include "world/npc_state.hpp"
#include "world/simulation_checkpoint.hpp"
#include "world/zone_runtime.hpp"

namespace qv {

void startCheckpoint(zoneRuntime& rt, server& zone, wallTime tick) {
  if (rt.checkpointDone) return;
  auto checkpoint = std::make_shared<simulationCheckpoint>(prepareSimulationCheckpoint(zone, tick));
  if (checkpoint->empty()) {
    applySimulationCheckpoint(zone, *checkpoint);
    return;
  }
  // Never waits: with the writer's queue full this tick is skipped, and the
  // next one prepares afresh from the state then.
  std::optional<reply<error>> answer = zone.databaseWriter.trySubmit(checkpoint);
  if (!answer) return;
  rt.checkpoint = std::move(checkpoint);
  rt.checkpointDone = std::move(*answer);
}

void finishCheckpoint(zoneRuntime& rt, server& zone, error answer) {
  if (answer) {
    // Nothing is applied, so a later checkpoint writes the same changes again.
    logf("Zone {} checkpoint: {}", zone.playfield, answer);
  } else if (rt.checkpoint) {
    applySimulationCheckpoint(zone, *rt.checkpoint);
    // The rest of the zone is written; a player that could not be is
    // written again on its next grid point.
    for (const unsavedPlayer& u : rt.checkpoint->players.unsaved) {
      logf("Zone {} checkpoint: character {} not saved: {}", zone.playfield, u.id, u.failure);
    }
  }
  rt.checkpoint.reset();
  rt.checkpointDone.reset();
}

error finalCheckpoint(zoneRuntime&, server& zone, wallTime now) {
  // A sleeping population has nothing in memory to store.
  if (zone.populations && !zone.populationLoaded) return {};
  simulationCheckpoint checkpoint = prepareFinalCheckpoint(zone, now);
  if (!checkpoint.empty()) {
    if (error err = zone.databaseWriter.commit(checkpoint)) {
      return wrapf(err, "zone {} final checkpoint: {}", zone.playfield, err);
    }
  }
  applySimulationCheckpoint(zone, checkpoint);
  // Everything else is written; the stop still reports what was lost.
  if (error unsaved = unsavedPlayers(checkpoint)) {
    return wrapf(unsaved, "zone {} final checkpoint: {}", zone.playfield, unsaved);
  }
  return {};
}

simulationCheckpoint prepareFinalCheckpoint(server& zone, wallTime now) {
  simulationCheckpoint checkpoint;
  const std::int64_t running = worldRunningSeconds(zone);
  for (const auto& [id, c] : zone.characters) {
    if (c && !c->npc && c->savedProfile.ID != 0) checkpoint.players.include(*zone.statTables, *c, now, running);
  }
  checkpoint.active = npcIDs(simulationNPCs(zone, now));
  itemStore store;
  store.flush = true;  // every NPC, not only those whose own save has come
  checkpoint.npcs = prepareNPCWrite(zone, checkpoint.active, store);
  checkpoint.now = now;
  return checkpoint;
}

}  // namespace qv
