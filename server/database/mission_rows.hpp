#pragma once
// The statements of the stored missions: the private world a new mission
// takes, its row, its first key and its passage doors, and the reads of
// them at start-up. The missions' own code binds and scans the values.
#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The key item of every mission.
inline constexpr std::uint32_t missionKeyTemplate = 28577;

// Raises world.last_playfield_id by one while it is below 4294967295 and
// answers the new value; none when the identities are exhausted.
result<std::optional<std::uint32_t>> nextMissionWorld(transaction& tx);

// "INSERT INTO missions (id, <columns>) VALUES (?, ...) RETURNING id" with one
// parameter for the id and one for each of the `count` columns.
std::string insertMissionStatement(std::string_view columns, std::size_t count);

// Runs a statement that returns one row, binding with `bind` first; answers
// its first column. No row is noRows().
result<std::int64_t> returningRow(transaction& tx, std::string_view sql, const std::function<error(statement&)>& bind);

// The first key of a mission (its item id is the mission's id).
result<std::int64_t> insertMissionKey(transaction& tx, std::uint32_t mission);
// A passage door of a mission; answers the door's id.
result<std::int64_t> insertMissionDoor(transaction& tx, std::uint32_t mission, std::uint32_t passage,
                                       std::uint32_t templateID);

// Every stored mission in id order: id, owner_id, booth_id, seed, difficulty,
// dimension_0 to dimension_5, originator, description, playfield, entrance,
// position_x, position_y, position_z, objective_item, credits, reward_item,
// reward_quality, expires_at, world_id, layout, objective_id, completed.
error forEachStoredMission(database& db, const rowVisit& visit);
// Every stored mission door in id order: id, mission_id, passage, template.
error forEachMissionDoor(database& db, const rowVisit& visit);

// The missions whose keys (missionKeyIdentity, missionKeyTemplate) player
// `player` carries in its general inventory (slots 64 to 93, not waiting for
// reclaim), distinct, in no fixed order.
result<std::vector<std::uint32_t>> carriedMissionKeys(database& db, std::uint32_t player);

// The item ids of every key of a mission, in no fixed order.
result<std::vector<std::uint32_t>> missionKeyItems(database& db, std::uint32_t mission);

// Marks the living encounter `npc` of a mission at `level` killed; noRows()
// when there is no such living encounter.
error markEncounterKilled(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level);

// Checks that the encounter `npc` of a mission at `level` is stored killed;
// noRows() when it is not.
error checkEncounterKilled(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level);

// `missionCredentialOwners`: for every key of the mission, who holds it: the
// player carrying it, else the player banking it, else the corpse (NPC id)
// holding it, else, for a key inside a backpack, the backpack's holder by the
// same rule; distinct, in no fixed order. "mission %d has a key without an
// actor owner" for a key held by nobody.
result<std::vector<std::uint32_t>> missionCredentialOwners(database& db, std::uint32_t mission);

// The mission a key item opens; none for an item that is no bound key.
result<std::optional<std::uint32_t>> keyMission(database& db, std::uint32_t item);

}  // namespace qv
