#pragma once
// The statements of the item write transaction: the players' inventory
// values and learned nanos, the item placements and rows, the world
// resources, the missions' encounters, keys and rows, the pets, the vitals
// of a resource use and the world's identity counters, and the read-back of
// each after the write. The item store's own code decides what to write and
// wraps the errors; a check that finds nothing answers noRows().
#include "database/item_records.hpp"
#include "database/persistence.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"
#include "task/clock.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// A player's inventory values as the `players` row holds them.
struct inventoryValues {
  std::uint32_t credits = 0;
  std::array<std::uint32_t, 3> mapFlags{};  // map_options, map_area_1, map_area_2
  std::uint32_t clanTokens = 0;
  std::uint32_t syndicateTokens = 0;
};

// Writes player `id`'s inventory values where they differ from the stored ones.
error updateInventoryValues(transaction& tx, std::uint32_t id, const inventoryValues& v);
// Checks that player `id` holds exactly these inventory values.
error checkInventoryValues(transaction& tx, std::uint32_t id, const inventoryValues& v);

// Adds a learned nano unless the player already has it.
error insertLearnedNano(transaction& tx, std::uint32_t player, std::uint32_t nano);
// Removes every learned nano of the player that `kept` does not list.
error removeLearnedNanosExcept(transaction& tx, std::uint32_t player, const std::vector<std::uint32_t>& kept);
// The player's learned nanos in nano order.
result<std::vector<std::uint32_t>> learnedNanos(transaction& tx, std::uint32_t player);

// Removes item `id`'s placement if it is exactly `p` (0 and "" match NULL).
error removeItemPlacement(transaction& tx, std::uint32_t id, const itemPlacement& p);
// Places item `id` at `p` (0 and "" stored as NULL).
error insertItemPlacement(transaction& tx, std::uint32_t id, const itemPlacement& p);
// Deletes the item row `id`.
error deleteItemRow(transaction& tx, std::uint32_t id);

// Checks that item `id` is a single item of this type, template and quality
// lying as world resource `resource`'s pick-up at `position`.
error checkResourceItem(transaction& tx, std::uint32_t id, std::uint32_t type, std::uint32_t templateID,
                        std::uint32_t quality, std::uint32_t resource, const std::array<float, 3>& position);
// Marks world resource `resource` depleted.
error insertResourceDepletion(transaction& tx, std::uint32_t resource);
// Checks that world resource `resource` is depleted.
error checkResourceDepleted(transaction& tx, std::uint32_t resource);
// Checks that no item lies as world resource `resource`'s pick-up.
error checkResourceUnplaced(transaction& tx, std::uint32_t resource);

// Checks that item `id` is a single item of this type, template and quality
// held by `player` at `slot` with no reclaim time.
error checkHeldItem(transaction& tx, std::uint32_t id, std::uint32_t type, std::uint32_t templateID,
                    std::uint32_t quality, std::uint32_t player, std::uint32_t slot);

// Stores NPC `npc` as a living encounter of `mission` at `level`.
error insertMissionEncounter(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level);
// Checks that NPC `npc` is stored as a living encounter of `mission` at `level`.
error checkLivingEncounter(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level);

// Stores NPC `npc` as a pet of `owner` summoned by `program`.
error insertPet(transaction& tx, std::uint32_t npc, std::uint32_t owner, std::uint32_t program, wallTime expiresAt);
// Checks that NPC `npc` is stored as exactly that pet.
error checkPet(transaction& tx, std::uint32_t npc, std::uint32_t owner, std::uint32_t program, wallTime expiresAt);

// Binds item `item` as a key of the open mission `mission`.
error insertCopiedMissionKey(transaction& tx, std::uint32_t item, std::uint32_t mission);
// Checks that item `item` is a key of `mission` of this type and template,
// quality 1, held by `player` at `slot` with no reclaim time.
error checkCopiedMissionKey(transaction& tx, std::uint32_t item, std::uint32_t mission, std::uint32_t type,
                            std::uint32_t templateID, std::uint32_t player, std::uint32_t slot);
// The number of keys bound to `mission`.
result<std::int64_t> countMissionKeys(transaction& tx, std::uint32_t mission);
// Sets the objective and completion of `owner`'s open mission `id`.
error updateMissionProgress(transaction& tx, std::uint32_t id, std::uint32_t owner, std::uint32_t objective,
                            bool completed);
// Deletes `owner`'s mission `id`.
error deleteMissionRow(transaction& tx, std::uint32_t id, std::uint32_t owner);
// Checks the stored row of a new mission.
error checkNewMission(transaction& tx, std::uint32_t id, std::uint32_t objective, std::uint32_t rewardItem,
                      std::uint32_t rewardQuality);
// Checks the stored row of an updated mission.
error checkMissionProgress(transaction& tx, std::uint32_t id, std::uint32_t objective, bool completed,
                           std::uint32_t rewardItem, std::uint32_t rewardQuality);
// Checks a completed mission's settlement: the owner holds `credits`, no key
// of the mission is left and the objective item `objective` is gone.
error checkMissionSettled(transaction& tx, std::uint32_t owner, std::uint32_t credits, std::uint32_t mission,
                          std::uint32_t objective);
// The number of passage doors of `mission`.
result<std::int64_t> countMissionDoors(transaction& tx, std::uint32_t mission);
// A stored passage door: its id, passage and template.
struct storedMissionDoor {
  std::uint32_t id = 0;
  std::uint32_t passage = 0;
  std::uint32_t templateID = 0;
};
// The passage door `door` of `mission`; noRows() when there is none.
result<storedMissionDoor> readMissionDoor(transaction& tx, std::uint32_t door, std::uint32_t mission);
// What a retired mission left: its NPCs in its world `world`, its row and
// its doors, counted together.
result<std::int64_t> retiredMissionLeftovers(transaction& tx, std::uint32_t world, std::uint32_t mission);
// Checks that the world row's last playfield is the new mission's `world`.
error checkMissionWorld(transaction& tx, std::uint32_t world);

// Writes the vitals of character `id`; answers the number of rows changed.
result<std::int64_t> updateCharacterVitals(transaction& tx, std::uint32_t id, const playerVitals& v);

// Raises the world's item, character and NPC counters to at least these and
// marks its NPCs initialised (writes only when something changes).
error raiseWorldCounters(transaction& tx, std::uint32_t lastItem, std::uint32_t nextCharacter, std::uint32_t nextNPC);
// Checks that the world's counters are at least these and its NPCs initialised.
error checkWorldCounters(transaction& tx, std::uint32_t lastItem, std::uint32_t nextCharacter, std::uint32_t nextNPC);

// "SELECT characters.id, <record columns>, <npc columns> FROM characters JOIN
// npcs ... WHERE characters.id = ?": a stored NPC in the order its state's
// record and fields are scanned.
const std::string& storedNPCQuery();

}  // namespace qv
