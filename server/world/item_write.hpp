#pragma once
// Item write preparation: the difference between an edited item store and
// the zone's item state, as one `itemWrite` — the database changes the item
// write transaction makes and the values the zone installs after the commit.
// Preparation only reads the zone (apart from refreshing its simulation set).
#include "database/item_records.hpp"
#include "database/npc_write.hpp"
#include "database/persistence.hpp"
#include "missions/accepted_mission.hpp"
#include "npc/npc_types.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qv {

// One player's part of an item write.
struct inventoryPlayerWrite {
  characterRecord record;              // inserts the `characters` row when it is missing
  playerVitals vitals;                 // health and nano clamped to the new maxima
  characterItemReferences references;  // the metadata only: the label maps and reclaim list are empty
  bool metadata = false;               // write the player row, credits, map flags, tokens and nanos
  bool updateVitals = false;           // write the ten vitals columns
};

// An edited character's stored record and running nanos.
struct inventoryCharacterWrite {
  characterRecord record;
  std::vector<activeNano> effects;
  bool updateEffects = false;  // the list differs from the live character's
};

// A spawned NPC's part of an item write.
struct inventoryNPCWrite {
  npcState state;
  std::optional<contributorMap> contributors;
  std::optional<ownedPet> pet;
};

// The write's `persist` runs the write phase (every change in an order that
// keeps the foreign keys and unique slot indexes satisfied at each statement)
// and then re-reads what it stored; any difference fails the transaction.
// It fills in the new mission's world and door ids, the spawned NPCs'
// playfield and their saved copies in the NPC checkpoint: the zone reads
// them only after the commit.
struct itemWrite final : databaseWrite {
  error persist(transaction& tx) override;

  std::shared_ptr<const itemImport> imported;  // shared with the store
  std::uint32_t lastItem = 0;
  std::map<std::uint32_t, itemRecord> items;  // slot labels removed
  std::shared_ptr<acceptedMission> mission;
  std::shared_ptr<acceptedMission> updatedMission;
  std::shared_ptr<acceptedMission> removedMission;
  std::optional<playerVitalUpdate> vitalUpdate;
  std::optional<skillLockUpdate> skillLock;
  std::optional<missionKeyBinding> copiedMissionKey;
  std::map<std::uint32_t, inventoryPlayerWrite> players;  // empty for a checkpoint's store
  std::vector<inventoryCharacterWrite> edited;
  std::vector<inventoryNPCWrite> spawned;
  npcWrite npcs;
  std::map<std::uint32_t, itemPlacement> placements;         // the zone's placements after the commit
  std::map<std::uint32_t, itemPlacement> removedPlacements;  // with the values the database holds
  std::map<std::uint32_t, itemPlacement> addedPlacements;
  std::map<std::uint32_t, itemRecord> changedItems;  // slot labels removed
  std::vector<std::uint32_t> removedItems;
  std::map<std::uint32_t, std::uint32_t> collectedResources;  // resource to the item taken from it
  std::set<std::uint32_t> active;                             // the zone's active NPC set after the commit
  std::uint32_t nextCharacter = 0;
  std::uint32_t nextNPC = 0;
  wallTime now{};
};

// The two phases of `persist`, in one transaction: the write phase (which
// fills in what the zone reads after the commit), then the read-back.
error writeItemChanges(transaction& tx, itemWrite& w);
error verifyItemWrite(transaction& tx, const itemWrite& w);

// `prepareItemWrite`: expects a store that passed validation. Fails with
// "cannot remove resource depletion %d", "resource %d has no collected
// instance" or the label conversions' errors; the zone is then unchanged.
result<itemWrite> prepareItemWrite(server& s, const itemStore& store);

}  // namespace qv
