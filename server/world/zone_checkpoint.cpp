/*
 * Stores a zone's player and NPC changes in the database and updates the zone's saved copies to
 * match. A periodic run prepares a record, queues it without waiting and keeps it in the runtime
 * beside its pending reply; `finishCheckpoint` later applies or drops it. The final run prepares,
 * commits and applies in one blocking pass. In both, a failed write leaves the saved copies as
 * they were.
 */
#include "world/zone_checkpoint.hpp"

#include "task/log.hpp"
#include "world/item_store.hpp"
#include "world/npc_state.hpp"
#include "world/simulation_checkpoint.hpp"
#include "world/zone_runtime.hpp"

namespace qv {

namespace {

// An absent map equals an empty one, since both count as size 0.
bool sameContributors(const std::optional<contributorMap>& a, const std::optional<contributorMap>& b) {
  const std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  // With equal sizes, looking up one side's keys is enough: {1:5, 2:3} against {1:5, 3:3} already
  // fails at key 2.
  for (const auto& [who, damage] : *a) {
    const auto it = b->find(who);
    if (it == b->end() || it->second != damage) return false;
  }
  return true;
}

// Whether the zone still holds the copy the checkpoint was prepared from.
bool unchangedSince(const std::map<std::uint32_t, savedNPC>& previous, const std::map<std::uint32_t, savedNPC>& now,
                    std::uint32_t id) {
  const auto was = previous.find(id);
  const auto is = now.find(id);
  if ((was == previous.end()) != (is == now.end())) return false;
  // Absent on both sides counts as unchanged, which lets an NPC's first save be inserted.
  if (was == previous.end()) return true;
  return was->second.State == is->second.State && was->second.NextSave == is->second.NextSave &&
         sameContributors(was->second.Contributors, is->second.Contributors);
}

}  // namespace

bool empty(const simulationCheckpoint& checkpoint) { return checkpoint.players.writes.empty() && checkpoint.npcs.empty(); }

void startCheckpoint(zoneRuntime& rt, server& zone, wallTime tick) {
  // One record in flight per zone: a second would overwrite the reply still being waited for.
  if (rt.checkpointDone) return;
  auto checkpoint = std::make_shared<simulationCheckpoint>(prepareSimulationCheckpoint(zone, tick));
  if (empty(*checkpoint)) {
    applySimulationCheckpoint(zone, *checkpoint);
    return;
  }
  // Never waits: with the writer's queue full this tick is skipped, and the
  // next one prepares afresh from the state then.
  std::optional<reply<error>> answer = zone.databaseWriter.trySubmit(checkpoint);
  // Nothing has been applied or kept at this point, so dropping the record loses no changes.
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
  }
  // Cleared after a failure too, otherwise `startCheckpoint` would return early from then on.
  rt.checkpoint.reset();
  rt.checkpointDone.reset();
}

// Leaves the runtime alone, so a periodic write still in flight is not settled here.
error finalCheckpoint(zoneRuntime&, server& zone, wallTime now) {
  // A sleeping population has nothing in memory to store.
  if (zone.populations && !zone.populationLoaded) return {};
  simulationCheckpoint checkpoint = prepareFinalCheckpoint(zone, now);
  if (!empty(checkpoint)) {
    if (error err = zone.databaseWriter.commit(checkpoint)) {
      return wrapf(err, "zone {} final checkpoint: {}", zone.playfield, err);
    }
  }
  applySimulationCheckpoint(zone, checkpoint);
  return {};
}

simulationCheckpoint prepareFinalCheckpoint(server& zone, wallTime now) {
  simulationCheckpoint checkpoint;
  for (const auto& [id, c] : zone.characters) {
    // Skips empty entries, NPCs and characters whose saved profile has ID 0.
    if (c && !c->npc && c->savedProfile.ID != 0) include(checkpoint.players, *c, now);
  }
  checkpoint.active = npcIDs(simulationNPCs(zone, now));
  itemStore store;
  store.flush = true;  // every NPC, not only those whose own save has come
  checkpoint.npcs = prepareNPCWrite(zone, checkpoint.active, store);
  checkpoint.now = now;
  return checkpoint;
}

void applyNPCCheckpoint(server& zone, const std::map<std::uint32_t, savedNPC>& previous,
                        const std::map<std::uint32_t, savedNPC>& saved, const std::vector<std::uint32_t>& removed) {
  if (!zone.savedNPCs) zone.savedNPCs.emplace();
  auto& copies = *zone.savedNPCs;
  for (const auto& [id, copy] : saved) {
    // The zone keeps running while a write is in flight, so a copy replaced or removed since
    // preparation wins over the older one just written.
    if (unchangedSince(previous, copies, id)) copies.insert_or_assign(id, copy);
  }
  for (std::uint32_t id : removed) {
    // Likewise, a copy that changed after preparation survives the removal.
    if (unchangedSince(previous, copies, id)) copies.erase(id);
  }
}

}  // namespace qv
