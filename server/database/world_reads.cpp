/*
 * Holds the SQL that loads the world and its NPC populations, and hands rows to a caller's visitor
 * one at a time. Two functions return statement text rather than running it; their column order
 * follows the shared record and npcs column lists, so whoever decodes the rows depends on that
 * order. The nano filters are fragments of a WHERE clause for forEachActiveNano. Only
 * raiseLastNPCID and insertPopulationRow write, the second inside its caller's transaction.
 */
#include "database/world_reads.hpp"

#include "database/npc_write.hpp"
#include "database/persistence.hpp"

#include <fmt/core.h>

namespace qv {

std::string qualifiedColumns(std::string_view table, std::string_view columns) {
  std::string out;
  while (!columns.empty()) {
    const auto comma = columns.find(", ");
    if (!out.empty()) out += ", ";
    out.append(table).append(".").append(columns.substr(0, comma));
    // The last name has no comma after it: substr up to npos took all of it, and emptying the view
    // ends the loop. Without this test npos + 2 would wrap round to 1 and the tail of the name
    // would be read again.
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 2);
  }
  return out;
}

// The flag separates a missing row from a successful visit, and an error from the read itself is
// returned ahead of noRows().
error readWorldRow(database& db, const rowVisit& visit) {
  bool found = false;
  error err = db.forEach(
      "SELECT last_item_id, last_character_id, last_npc_id, game_seconds, clock_started FROM world WHERE id=1",
      [&](const statement& row) -> error {
        found = true;
        return visit(row);
      });
  if (err) return err;
  return found ? error() : noRows();
}

// The id is column 0 and the record columns start at 1, so the index of connected_seconds, the
// last column, moves with the length of recordColumns().
const std::string& playerLoadQuery() {
  static const std::string sql = "SELECT characters.id, " + qualifiedColumns("characters", recordColumns()) +
                                 ", players.connected_seconds FROM characters JOIN players ON players.id = "
                                 "characters.id ORDER BY characters.id";
  return sql;
}

std::string_view playerNanosFilter() { return "character_id IN (SELECT id FROM players)"; }

// The playfield is written into the text because forEachActiveNano binds no parameters. As an
// unsigned integer it can only add digits.
std::string npcNanosFilter(std::uint32_t playfield) {
  return fmt::format("character_id IN (SELECT id FROM characters JOIN npcs USING(id) WHERE playfield={})", playfield);
}

error forEachActiveNano(database& db, std::string_view filter, const rowVisit& visit) {
  const std::string sql = fmt::format(
      "SELECT character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns, "
      "EXISTS(SELECT 1 FROM players WHERE id=caster_id) FROM active_nanos WHERE {} ORDER BY character_id, program_id",
      filter);
  return db.forEach(sql, visit);
}

error forEachSkillLock(database& db, const rowVisit& visit) {
  return db.forEach("SELECT player_id, skill, locked_until FROM skill_locks", visit);
}

const std::string& npcRestoreQuery() {
  static const std::string sql = "SELECT characters.id, " + qualifiedColumns("characters", recordColumns()) + ", " +
                                 qualifiedColumns("npcs", npcColumns()) +
                                 " FROM characters JOIN npcs ON npcs.id = characters.id WHERE characters.playfield = ?";
  return sql;
}

error forEachDamageContributor(database& db, std::uint32_t playfield, const rowVisit& visit) {
  return db.forEach(
      "SELECT d.npc_id, d.player_id, d.team_id, d.damage FROM npc_damage_contributors d "
      "JOIN characters c ON c.id = d.npc_id WHERE c.playfield = ?",
      visit, playfield);
}

// The single argument fills both uses of ?1. With 50 stored, an id of 40 matches no row and
// changes nothing, while 60 is written.
error raiseLastNPCID(database& db, std::uint32_t id) {
  return db.exec("UPDATE world SET last_npc_id=?1 WHERE id=1 AND last_npc_id<?1", id);
}

error forEachStoredNPCPlayfield(database& db, const rowVisit& visit) {
  return db.forEach("SELECT id, playfield FROM characters JOIN npcs USING(id)", visit);
}

// The population row answers for a playfield whose NPCs are all gone; the second test answers for
// one that has NPCs but no such row.
result<bool> populationStored(database& db, std::uint32_t playfield) {
  auto saved = db.queryValue<bool>(
      "SELECT EXISTS(SELECT 1 FROM npc_populations WHERE playfield=?1) OR "
      "EXISTS(SELECT 1 FROM characters JOIN npcs USING(id) WHERE characters.playfield=?1)",
      playfield);
  if (!saved) return fail(saved.error());
  return saved->value_or(false);
}

error insertPopulationRow(transaction& tx, std::uint32_t playfield) {
  return tx.exec("INSERT INTO npc_populations(playfield) VALUES (?)", playfield);
}

error forEachPresentNPC(database& db, std::uint32_t playfield, const rowVisit& visit) {
  return db.forEach(
      "SELECT c.id, c.name, c.position_x, c.position_y, c.position_z, c.health > 0 "
      "FROM characters c JOIN npcs n USING(id) WHERE c.playfield=? AND n.present",
      visit, playfield);
}

error forEachPet(database& db, const rowVisit& visit) {
  return db.forEach("SELECT npc_id, owner_id, program_id, expires_at FROM pets", visit);
}

// DISTINCT lists a playfield once however many pets or nanos it holds. The order is unspecified,
// and a failed read returns the error without the partial list.
result<std::vector<std::uint32_t>> playfieldsWithNPCWork(database& db) {
  std::vector<std::uint32_t> playfields;
  if (error err = db.forEach("SELECT DISTINCT playfield FROM characters WHERE id IN (SELECT npc_id FROM pets) "
                             "OR id IN (SELECT character_id FROM active_nanos WHERE character_id >= 1000000)",
                             [&](const statement& row) {
                               playfields.push_back(static_cast<std::uint32_t>(row.int64(0)));
                               return error{};
                             })) {
    return fail(err);
  }
  return playfields;
}

}  // namespace qv
