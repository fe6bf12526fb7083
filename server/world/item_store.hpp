#pragma once
// The item store: a snapshot of one zone's item state and of the inventories
// a feature touches, in a label-keyed form that is easy to edit and check as
// a whole. A feature takes it with `itemStore` of the zone, edits its private
// copy and hands it to the item write; the zone changes only after a commit.
#include "database/item_records.hpp"
#include "database/persistence.hpp"
#include "items/inventory.hpp"
#include "missions/accepted_mission.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// An item waiting to be reclaimed after a death, under its general label.
struct reclaimReference {
  std::uint32_t ID = 0;
  std::string Slot;
  wallTime AvailableAt{};
  bool operator==(const reclaimReference&) const = default;
};

// A player's inventory apart from equipment and bank, in label form.
struct inventoryReferences {
  std::uint32_t Credits = 0;
  slotLabelMap Slots;  // the 30 general inventory labels
  std::vector<reclaimReference> Reclaim;
  std::vector<std::uint32_t> LearnedNanos;
  std::array<std::uint32_t, 3> MapFlags{};
  std::uint32_t ClanTokens = 0;
  std::uint32_t SyndicateTokens = 0;
  bool operator==(const inventoryReferences&) const = default;
};

// A player's whole inventory in label form; container contents are the
// `Slots` of the containers' records.
struct characterItemReferences : inventoryReferences {
  slotLabelMap Equipment;  // the 43 equipment labels
  slotLabelMap Bank;       // "slot_1" … "slot_102"
  bool operator==(const characterItemReferences&) const = default;
};

struct playerVitalUpdate {
  std::uint32_t ID = 0;
  playerVitals Vitals;
};

struct skillLockUpdate {
  std::uint32_t Player = 0;
  std::uint32_t Skill = 0;
  wallTime Until{};
};

struct missionKeyBinding {
  std::uint32_t itemID = 0;
  std::uint32_t missionID = 0;
};

struct itemStore {
  // The zone the snapshot was taken of. Its stored players outside `Players`
  // and its containers whose labels the store leaves as they are keep their
  // items: a write checks what it places against them but neither rebuilds
  // nor rewrites them. Without a zone, `Players` and `Items` are the whole.
  const server* zone = nullptr;
  std::shared_ptr<const itemImport> imported;  // handled first by the item write
  std::uint32_t LastID = 0;                    // every key of Items lies in 1 … LastID
  std::map<std::uint32_t, itemRecord> Items;
  std::map<std::uint32_t, characterItemReferences> Players;
  std::map<std::uint32_t, std::vector<ownedItem>> Corpses;  // NPC id to loot; Slot is the corpse slot
  std::map<std::uint32_t, worldItem> WorldItems;
  std::map<std::uint32_t, bool> DepletedResources;
  std::vector<character> edited;  // characters whose stored record the write also saves
  std::optional<playerVitalUpdate> vitalUpdate;
  std::optional<skillLockUpdate> skillLock;
  std::shared_ptr<acceptedMission> mission;
  std::optional<missionKeyBinding> copiedMissionKey;
  std::shared_ptr<acceptedMission> updatedMission;
  std::shared_ptr<acceptedMission> removedMission;  // its world's NPCs leave the NPC part of the write
  std::vector<std::shared_ptr<character>> spawnedNPCs;
  std::vector<std::uint32_t> inventoryPlayers;  // players whose player row the write saves
  wallTime checkpointAt{};                      // zero for item-changing features
  bool flush = false;                           // write every NPC regardless of change
};

// The checks shared by the item write and the start-up read over what lies
// outside inventories: each depletion, each world item's placement (a mission
// or a live resource, never both) and position, and each corpse's loot; the
// ids found are added to `assigned` ("corpse item %d is assigned more than once").
error validatePlacedItems(const std::map<std::uint32_t, itemRecord>& items,
                          const std::map<std::uint32_t, worldItem>& worldItems,
                          const std::map<std::uint32_t, bool>& depletedResources,
                          const std::map<std::uint32_t, std::vector<ownedItem>>& corpses,
                          std::set<std::uint32_t>& assigned);

// n empty labels "slot_1" … "slot_n".
slotLabelMap emptyItemSlots(std::uint32_t n);

// The label form of an inventory.
characterItemReferences references(const playerInventory& inventory);

// An item's record; a portable container's labels hold `contents`.
itemRecord recordItem(const gameContent& content, const ownedItem& item, const std::vector<ownedItem>& contents);

// The items one label map holds: label "slot_N" (1 ≤ N ≤ highest, written
// exactly as "slot_%d" prints N) is slot base + N − 1. Sorted by item id.
result<std::vector<ownedItem>> referencedItems(const slotLabelMap& labels, std::uint32_t base, std::uint32_t highest,
                                               const std::map<std::uint32_t, itemRecord>& records);

// The inventory the label form describes, validated.
result<playerInventory> inventory(const gameContent& content, const characterItemReferences& refs,
                                  const std::map<std::uint32_t, itemRecord>& records, std::uint32_t lastID);

// `itemStore` of the zone: a snapshot of its items with `inventory` as the
// new inventory of `c` (which stays unchanged), the one player it loads. An
// empty character (id 0) takes the zone as it is, loading no player; a
// feature adds the players it changes to `Players` (with their items'
// records). Fails when another stored player holds an item of `inventory`.
result<itemStore> itemStoreOf(const server& s, const character& c, const playerInventory& inventory);

// Whether the store leaves the zone's player `id` as it is: a stored player
// of the store's zone that `Players` does not hold.
bool leavesPlayer(const itemStore& store, std::uint32_t id);

// The check of the players the store leaves as they are: none holds (carried,
// worn, banked or waiting for reclaim) an item in `placed` ("item %d is
// assigned more than once") or one of `removed`, records the store dropped
// ("player %d: slot %s references unknown item %d"). Their containers'
// contents are checked through the containers' records.
error checkLeftPlayers(const itemStore& store, const std::set<std::uint32_t>& placed,
                       const std::vector<std::uint32_t>& removed);

// The store's records that differ from its zone's (all of them without a
// zone), and the ids of the zone's records the store dropped, both by id.
struct recordChanges {
  std::vector<std::uint32_t> changed;
  std::vector<std::uint32_t> removed;
};
recordChanges changedRecords(const itemStore& store);

// Every item of an inventory (items, bank, reclaim, container contents).
std::vector<ownedItem> allItems(const playerInventory& inventory);

}  // namespace qv
