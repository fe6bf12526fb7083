#pragma once
// The zone's side of checkpoints: every second an awake zone offers a
// checkpoint to the database writer without waiting (skipped while one is in
// flight or when the writer's queue is full, applied at once when it writes
// nothing); a stopping or hibernating zone writes a final one and waits.
// A saved copy is replaced only where nothing replaced it since the
// checkpoint was prepared.
#include "task/clock.hpp"
#include "task/error.hpp"

namespace qv {

struct server;
class zoneRuntime;
class simulationCheckpoint;

// Prepares the periodic checkpoint at `tick` and offers it to the writer,
// unless one is in flight.
void startCheckpoint(zoneRuntime& rt, server& zone, wallTime tick);
// The writer's answer for the checkpoint in flight: applied on success,
// logged on failure; either way it is no longer in flight.
void finishCheckpoint(zoneRuntime& rt, server& zone, error answer);
// Writes every stored player and NPC of an awake zone and waits; applied
// only when the write succeeded.
error finalCheckpoint(zoneRuntime& rt, server& zone, wallTime now);
// Every stored player, whatever its next save, and every NPC.
simulationCheckpoint prepareFinalCheckpoint(server& zone, wallTime now);
}  // namespace qv
