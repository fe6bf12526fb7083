#pragma once
// The periodic checkpoint of a zone: in one transaction, the players whose
// 20 s save is due, the NPCs whose state must be stored and the world's
// running time. It is prepared on
// the zone task from the live characters (the record carries its own
// copies), written by the database writer, and applied afterwards to the
// remembered saved copies only where nothing replaced them in between.
#include "database/npc_write.hpp"
#include "database/player_write.hpp"
#include "world/state.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace qv {

// Every stored player is saved on a grid of its own with this period.
inline constexpr std::chrono::nanoseconds playerSaveGridPeriod = std::chrono::seconds(20);

// The saved state a checkpoint was prepared from, for one included player.
struct playerCheckpointBasis {
  std::uint32_t id = 0;
  playerPosition position;            // savedPosition at preparation
  playerVitals vitals;                // savedVitals at preparation
  wallTime nextSave{};                // nextPositionSave at preparation
  std::int64_t write = -1;            // index of the player's write; -1 when nothing is written
  std::int64_t connectedSeconds = 0;  // savedConnectedSeconds at preparation
  std::int64_t presentAt = -1;        // savedPresentAt at preparation
};

// A player whose write failed inside a checkpoint: rolled back alone, so the
// rest is written; its saved copies stay as they were.
struct unsavedPlayer {
  std::uint32_t id = 0;
  std::int64_t write = -1;
  error failure;
};

class playerCheckpoint final : public databaseWrite {
 public:
  // Adds one player (counting its connected time up to `time` first; an
  // online player is present at `running`, the world's running time). A live
  // place that is not finite is repaired first (logged): the character goes
  // back to its last saved place, halted.
  void include(const statContent& t, character& c, wallTime time, std::int64_t running);
  // Each write in order, each inside a savepoint: a write that fails is
  // rolled back alone and listed in `unsaved`. An error that ends the
  // transaction is returned.
  error persist(transaction& tx) override;

  std::vector<playerPositionWrite> writes;
  std::vector<playerCheckpointBasis> due;
  // Filled by persist; read after its answer.
  std::vector<unsavedPlayer> unsaved;
};

class simulationCheckpoint final : public databaseWrite {
 public:
  // The player writes, then the NPC write.
  error persist(transaction& tx) override;
  // Nothing to write: no player write and an empty NPC write.
  bool empty() const;

  playerCheckpoint players;
  npcWrite npcs;
  std::set<std::uint32_t> active;  // the simulation set when it was prepared
  wallTime now{};
  std::int64_t running = -1;  // the world's running time it stores; -1: none (the world does not run)
};

// Adds the whole seconds since `connectedAt` (when set and not after `t`) to
// `connectedSeconds` and moves `connectedAt` on by them.
void accumulateConnectedTime(character& c, wallTime t);

// The stored players whose next save is not after `time`: on a zone its
// players, on the process-wide value the ids 1 up to `nextCharacter`.
playerCheckpoint preparePlayerCheckpoint(server& s, wallTime time);

// After a committed checkpoint: each basis whose character still holds the
// saved state it recorded takes the write's saved copies and moves its next
// save to the first point of its 20 s grid after `time`.
void applyPlayerCheckpoint(server& s, const std::vector<playerPositionWrite>& writes,
                           const std::vector<playerCheckpointBasis>& due, wallTime time,
                           const std::vector<unsavedPlayer>& unsaved = {});
// The players a committed checkpoint could not write, as one error (none when
// every player was written).
error unsavedPlayers(const simulationCheckpoint& checkpoint);

// The periodic checkpoint at `time`.
simulationCheckpoint prepareSimulationCheckpoint(server& s, wallTime time);
void applySimulationCheckpoint(server& s, const simulationCheckpoint& checkpoint);

}  // namespace qv
