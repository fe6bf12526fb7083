#pragma once
// The corpse of a dead NPC: the loot rolled onto it by the killing outcome,
// its lift out of the ground, and its end at expiry, which deletes its
// remaining items and, unless a respawn is pending, the NPC itself. Zone task
// only; the expiry write blocks until the database writer answers.
#include "database/database_writer.hpp"
#include "database/npc_write.hpp"
#include "items/inventory.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

// The end of a corpse: the NPC's state after it (no corpse; absent with its
// respawn time, or deleted without one), its tally and the items to delete.
class corpseExpiryWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;

  npcState state;
  std::optional<contributorMap> contributors;
  std::vector<std::uint32_t> removed;
};

// Rolls credits and items onto the fresh corpse of the edited NPC, once, by
// the killing outcome (the zone's entry still alive); answers the new items.
// An item id that cannot be reserved ends the roll with its error.
result<std::vector<ownedItem>> rollCorpseLoot(server& zone, character& npc);

// Raises a fresh corpse so that no vertex of its death pose lies below the
// terrain; without a pose or terrain nothing changes.
void placeCorpse(server& zone, character& npc);

// Stores the end of the NPC's corpse and, once committed, takes the corpse
// and its items out of the zone's memory.
error saveCorpseExpiry(server& zone, character& npc, wallTime now);

}  // namespace qv
