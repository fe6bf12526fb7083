#pragma once
// Stand-ins for operations that other work delivers: the start-up load (world
// clock, users, NPC restore, the simulation checkpoint's player half and its
// assembly, declared in simulation_checkpoint.hpp), the restore of NPCs'
// running nano effects and the pets' ownership. Each body does the least its contract asks (nothing,
// no error; `restoreNPCs` only starts the saved-NPC table). When the real
// operation lands, its stand-in here is deleted and its callers stay as they are.
#include "task/error.hpp"

namespace qv {

struct server;

// Reads the game clock and the highest identities of the `world` row.
error loadWorldClock(server& s);
// The players, their items and everything hanging on them.
error loadUsers(server& s);
// Rebuilds the stored NPCs of the zone's playfield into the zone.
error restoreNPCs(server& s);
// The running nano effects of the zone's restored NPCs.
error restoreNPCNanos(server& s);
// Pet ownership for the pets and owners the zone holds.
error loadPets(server& s);

}  // namespace qv
