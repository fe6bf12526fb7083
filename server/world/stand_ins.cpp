#include "world/stand_ins.hpp"

#include "world/item_store.hpp"
#include "world/npc_state.hpp"
#include "world/simulation_checkpoint.hpp"
#include "world/state.hpp"
#include "world/zone_checkpoint.hpp"

namespace qv {

error loadWorldClock(server&) { return {}; }

error loadUsers(server&) { return {}; }

error restoreNPCs(server& s) {
  s.savedNPCs.emplace();
  return {};
}

error restoreNPCNanos(server&) { return {}; }

error loadPets(server&) { return {}; }

}  // namespace qv

// The simulation checkpoint's player half and its assembly; the NPC half is
// the stored NPC state's own.
namespace qv {

error playerCheckpoint::persist(transaction& tx) {
  for (auto& w : writes) {
    if (error err = w.persist(tx)) return err;
  }
  return {};
}

void include(playerCheckpoint&, character&, wallTime) {}

error simulationCheckpoint::persist(transaction& tx) {
  if (error err = players.persist(tx)) return err;
  return npcs.persist(tx);
}

simulationCheckpoint prepareSimulationCheckpoint(server& s, wallTime now) {
  simulationCheckpoint checkpoint;
  checkpoint.active = npcIDs(simulationNPCs(s, now));
  itemStore store;
  store.checkpointAt = now;
  checkpoint.npcs = prepareNPCWrite(s, checkpoint.active, store);
  checkpoint.now = now;
  return checkpoint;
}

void applySimulationCheckpoint(server& s, const simulationCheckpoint& checkpoint) {
  const npcCheckpoint& npcs = checkpoint.npcs.checkpoint;
  applyNPCCheckpoint(s, npcs.previous, npcs.saved, npcs.removed);
  s.activeNPCs = checkpoint.active;
}

}  // namespace qv
