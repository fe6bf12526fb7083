#pragma once
// The NPCs of one playfield rebuilt from their stored rows when that zone
// wakes its population, and the whole-world checkpoint made once before the
// simulation starts.
#include "world/item_store.hpp"
#include "world/state.hpp"
#include "task/error.hpp"

#include <functional>
#include <memory>
#include <string>

namespace qv {

// Puts an NPC into the zone's character table and NPC index; in a running
// world it also makes the NPC's route lead to this zone and waits for that.
void addNPC(server& s, const std::shared_ptr<character>& npc);
// Files the NPC in the index cell of its current position (refiles a moved
// or replaced one); a cell left empty is dropped. The second form refiles
// the zone's own record only.
void indexNPC(server& s, const std::shared_ptr<character>& npc);
void indexNPC(server& s, const character& npc);
// Takes the NPC out of the zone: its route request in flight is cancelled, it
// leaves the index, the character table and the simulation set, and in a
// running world its route is forgotten (also for an id the zone does not hold).
void removeNPC(server& s, std::uint32_t id);

// Replaces an NPC's inventory items by its group's outfit, when the group has
// a non-empty one, and takes a missing head mesh from its species.
void equipNPCOutfit(const gameContent& content, character& npc);

// Rebuilds the NPCs of the zone's playfield (present ones join the zone,
// respawns are queued, every one gets a saved copy due 20 to 30 s from now)
// with their damage contributors. On failure the half-built zone is the
// caller's to discard.
error restoreNPCs(server& s);

// Saves the whole loaded world once at `now`: with saved NPC copies present,
// the NPCs that are due (nothing is submitted when nothing changed) and the
// simulation set; otherwise the world's items with the NPC checkpoint through
// `writeItemStore` (empty: nothing is written).
error checkpointWorld(server& s, wallTime now, const std::function<error(server&, itemStore&)>& writeItemStore);

}  // namespace qv
