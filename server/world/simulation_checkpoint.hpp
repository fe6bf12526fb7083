#pragma once
// The simulation checkpoint: the due players of a zone and its NPCs whose
// state must be stored, written in one transaction. Prepared on the zone
// task, written by the database writer, applied to the saved copies after.
#include "database/npc_write.hpp"
#include "database/player_write.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace qv {

// The saved state one player's part of a checkpoint was prepared from.
struct playerCheckpointBasis {
  std::uint32_t id = 0;
  playerPosition position;
  playerVitals vitals;
  wallTime nextSave{};
  std::int64_t write = -1;  // index into `writes`; -1: nothing written
  std::int64_t connectedSeconds = 0;
};

struct playerCheckpoint final : databaseWrite {
  error persist(transaction& tx) override;
  std::vector<playerPositionWrite> writes;
  std::vector<playerCheckpointBasis> due;
};

// Adds one player, due at `now` (`include` of `playerCheckpoint`).
void include(playerCheckpoint& checkpoint, character& c, wallTime now);

struct simulationCheckpoint final : databaseWrite {
  error persist(transaction& tx) override;
  playerCheckpoint players;
  npcWrite npcs;
  std::set<std::uint32_t> active;  // the NPCs simulated when it was prepared
  wallTime now{};
};

// The periodic checkpoint at `now`.
simulationCheckpoint prepareSimulationCheckpoint(server& s, wallTime now);
// After a successful write: the player half, the NPC half, the active set.
void applySimulationCheckpoint(server& s, const simulationCheckpoint& checkpoint);

}  // namespace qv
