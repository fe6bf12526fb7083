#pragma once
// The statements of the world's start-up read and of the zones' NPC
// populations, named so that their callers hold no SQL. Functions that hand
// rows to a callback document the columns in the order they come.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using rowVisit = std::function<error(const statement&)>;

// "t.a, t.b, ...": a column list ("a, b, ...") with each name qualified by its
// table, for joins whose tables share column names.
std::string qualifiedColumns(std::string_view table, std::string_view columns);

// The world row: last_item_id, last_character_id, last_npc_id, game_seconds,
// clock_started. noRows() when it is missing.
error readWorldRow(database& db, const rowVisit& visit);

// The statement that reads every player: the id, the record columns and the
// connected seconds, in id order.
const std::string& playerLoadQuery();

// The filter on active nanos that selects those of players.
std::string_view playerNanosFilter();

// The filter on active nanos that selects those of the NPCs stored on
// `playfield`.
std::string npcNanosFilter(std::uint32_t playfield);

// The active nanos that `filter` selects (one of the filters above: a fixed
// SQL condition, never outside input) in character and program order:
// character_id, program_id, caster_id, remaining_ns, ticks_left,
// next_tick_ns, and whether the caster is a player (0 or 1).
error forEachActiveNano(database& db, std::string_view filter, const rowVisit& visit);

// Every stored skill lock: player_id, skill, locked_until.
error forEachSkillLock(database& db, const rowVisit& visit);

// The statement that reads the stored NPCs of one playfield (bound as its one
// parameter): the id, the record columns, then the npcs columns.
const std::string& npcRestoreQuery();

// The damage contributors of the NPCs stored on a playfield: npc, player,
// team, damage.
error forEachDamageContributor(database& db, std::uint32_t playfield, const rowVisit& visit);

// Raises world.last_npc_id to `id`, never lowering it.
error raiseLastNPCID(database& db, std::uint32_t id);

// Every stored NPC with the playfield it is on: id, playfield.
error forEachStoredNPCPlayfield(database& db, const rowVisit& visit);

// Whether a playfield's population was ever stored: its population row or
// any NPC stored on it.
result<bool> populationStored(database& db, std::uint32_t playfield);

// Marks a playfield's population as stored.
error insertPopulationRow(transaction& tx, std::uint32_t playfield);

// The NPCs present on a stored playfield: id, name, x, y, z, alive (0 or 1).
error forEachPresentNPC(database& db, std::uint32_t playfield, const rowVisit& visit);

// Every stored pet ownership: npc_id, owner_id, program_id, expires_at.
error forEachPet(database& db, const rowVisit& visit);

// The playfields holding work that runs without players: a pet or an NPC's
// active nano.
result<std::vector<std::uint32_t>> playfieldsWithNPCWork(database& db);

}  // namespace qv
