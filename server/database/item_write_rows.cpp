/*
 * Runs the item transaction's SQL on a transaction that the caller owns; nothing here begins,
 * commits or rolls back. The write functions change rows, and matching check functions read the
 * same rows back with the expected values in the WHERE clause. Most of them pass through one
 * helper that needs a row in the answer, so a condition that fails in SQL reaches the caller as
 * noRows() instead of passing unnoticed. Counts and the vitals update answer a number that the
 * caller has to judge. Shared column lists keep the SQL text in step with the order in which
 * values are bound.
 */
#include "database/item_write_rows.hpp"

#include "database/database_writer.hpp"
#include "database/npc_write.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

// Runs a statement that must find or return a row: noRows() when it has none.
template <typename... A>
error itemWriteExpectRow(transaction& tx, std::string_view sql, const A&... args) {
  // There are two layers to test: the outer result holds a database error, the inner optional
  // tells whether a row came back. The value itself is dropped, but it is read as an integer, so a
  // statement passed here must put an integer column first; this is why the writes end in
  // RETURNING with an id.
  auto v = tx.queryValue<std::int64_t>(sql, args...);
  if (!v) return v.error();
  if (!*v) return noRows();
  return {};
}

// A plain count(*) answers one row even when nothing matches, so zero is an ordinary result here
// and not noRows(). The sql must take exactly one parameter, the id.
result<std::int64_t> itemWriteCount(transaction& tx, std::string_view sql, std::uint32_t id) {
  auto n = tx.queryValue<std::int64_t>(sql, id);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

// An owner id of a placement: 0 stands for NULL.
std::optional<std::uint32_t> placementOwner(std::uint32_t id) {
  // Owner columns hold NULL for "no owner", so a literal 0 must not be stored: the IS NULL tests
  // and the COALESCE over owners elsewhere would take it for a real value.
  if (id == 0) return std::nullopt;
  return id;
}
// The empty text plays the same part for the reclaim time. Checks such as checkHeldItem test
// reclaim_at IS NULL, which a stored empty string would fail.
std::optional<std::string> placementReclaimText(const std::string& at) {
  if (at.empty()) return std::nullopt;
  return at;
}

// Eleven columns: six owners, three coordinates, slot and reclaim time. removeItemPlacement and
// insertItemPlacement both bind their values in this order, so a change here must be made in both
// argument lists and in both placeholder lists.
constexpr std::string_view itemPlacementColumns =
    "player_id, bank_player_id, backpack_id, corpse_id, mission_id, resource_id, position_x, position_y, "
    "position_z, slot, reclaim_at";

// The left side of the row comparison in the update and in its check. The order must match the six
// bound values: credits, the three map flags, clan tokens, syndicate tokens.
constexpr std::string_view inventoryValueColumns =
    "credits, map_options, map_area_1, map_area_2, clan_tokens, syndicate_tokens";

// A single item (count 1, no ammunition) of this type, template and quality
// joined with its placement; the caller adds the placement's conditions.
constexpr std::string_view singleItemWithPlacement =
    "SELECT items.id FROM items JOIN item_locations ON item_locations.item_id = items.id "
    "WHERE items.id=? AND (items.type, items.template, items.quality, items.count, items.ammo) IS (?, ?, ?, 1, 0) ";

}  // namespace

error updateInventoryValues(transaction& tx, std::uint32_t id, const inventoryValues& v) {
  // The six values are bound twice, first for SET and again after the id for the comparison,
  // thirteen parameters in all. IS NOT also treats a stored NULL as different, where <> would
  // yield NULL and skip the row. A player whose values are already equal and a player who does not
  // exist both match no row; checkInventoryValues tells them apart.
  static const std::string sql = fmt::format(
      "UPDATE players SET credits=?, map_options=?, map_area_1=?, map_area_2=?, clan_tokens=?, syndicate_tokens=? "
      "WHERE id=? AND ({}) IS NOT (?, ?, ?, ?, ?, ?)",
      inventoryValueColumns);
  return tx.exec(sql, v.credits, v.mapFlags[0], v.mapFlags[1], v.mapFlags[2], v.clanTokens, v.syndicateTokens, id,
                 v.credits, v.mapFlags[0], v.mapFlags[1], v.mapFlags[2], v.clanTokens, v.syndicateTokens);
}

error checkInventoryValues(transaction& tx, std::uint32_t id, const inventoryValues& v) {
  // IS compares the whole row of values at once, so one differing column is enough for noRows().
  // The result does not say which column differed.
  static const std::string sql =
      fmt::format("SELECT id FROM players WHERE id=? AND ({}) IS (?, ?, ?, ?, ?, ?)", inventoryValueColumns);
  return itemWriteExpectRow(tx, sql, id, v.credits, v.mapFlags[0], v.mapFlags[1], v.mapFlags[2], v.clanTokens,
                            v.syndicateTokens);
}

error insertLearnedNano(transaction& tx, std::uint32_t player, std::uint32_t nano) {
  // The conflict clause covers only a repeated player and nano pair, which makes a second insert
  // of the same nano harmless. Other constraint failures still come back as errors.
  return tx.exec(
      "INSERT INTO learned_nanos (player_id, nano_id) VALUES (?, ?) "
      "ON CONFLICT(player_id, nano_id) DO NOTHING",
      player, nano);
}

error removeLearnedNanosExcept(transaction& tx, std::uint32_t player, const std::vector<std::uint32_t>& kept) {
  // Only the number of placeholders depends on the list; the ids are bound.
  std::string sql = "DELETE FROM learned_nanos WHERE player_id=?";
  // An empty list leaves the clause out, so every learned nano of the player is deleted. With kept
  // holding 5 and 9 the statement has three parameters: the player, then 5, then 9.
  if (!kept.empty()) sql += " AND nano_id NOT IN (" + placeholders(kept.size()) + ")";
  auto st = tx.prepare(sql);
  if (!st) return st.error();
  // Parameters are numbered from 1, hence the increment before each bind. The player must be bound
  // first because its placeholder stands first in the text.
  int param = 0;
  if (auto err = st->bind(++param, player)) return err;
  for (std::uint32_t nano : kept)
    if (auto err = st->bind(++param, nano)) return err;
  return st->run();
}

result<std::vector<std::uint32_t>> learnedNanos(transaction& tx, std::uint32_t player) {
  std::vector<std::uint32_t> stored;
  auto err = tx.forEach(
      "SELECT nano_id FROM learned_nanos WHERE player_id=? ORDER BY nano_id",
      [&](const statement& row) -> error {
        // A column that cannot be read as an unsigned 32-bit value ends in an error, and the ids
        // gathered so far are then dropped rather than answered as a partial list.
        auto nano = row.column<std::uint32_t>(0);
        if (!nano) return nano.error();
        stored.push_back(*nano);
        return {};
      },
      player);
  if (err) return fail(err);
  return stored;
}

error removeItemPlacement(transaction& tx, std::uint32_t id, const itemPlacement& p) {
  // NULLIF turns a 0 owner or an empty reclaim time into NULL, and IS lets NULL equal NULL. For an
  // item held by player 7 the owners compare as (7, NULL, NULL, NULL, NULL, NULL). Coordinates and
  // slot are bound unchanged, because 0 is a real value there, and the coordinates must be equal
  // without tolerance. If the stored placement differs in any column, nothing is deleted and the
  // caller gets noRows().
  static const std::string sql = fmt::format(
      "DELETE FROM item_locations WHERE item_id = ? AND ({}) IS (NULLIF(?,0), NULLIF(?,0), NULLIF(?,0), "
      "NULLIF(?,0), NULLIF(?,0), NULLIF(?,0), ?, ?, ?, ?, NULLIF(?,'')) RETURNING item_id",
      itemPlacementColumns);
  return itemWriteExpectRow(tx, sql, id, p.Player, p.Bank, p.Backpack, p.Corpse, p.Mission, p.Resource, p.Position[0],
                            p.Position[1], p.Position[2], p.Slot, p.ReclaimAt);
}

error insertItemPlacement(transaction& tx, std::uint32_t id, const itemPlacement& p) {
  // Twelve placeholders: the item id and the eleven placement columns. The 0 and empty values
  // become NULL in the C++ helpers here, while the removal does it in SQL; both must follow the
  // same rule, or a placement written here could not be matched and removed later.
  static const std::string sql = fmt::format(
      "INSERT INTO item_locations (item_id, {}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING item_id",
      itemPlacementColumns);
  return itemWriteExpectRow(tx, sql, id, placementOwner(p.Player), placementOwner(p.Bank), placementOwner(p.Backpack),
                            placementOwner(p.Corpse), placementOwner(p.Mission), placementOwner(p.Resource),
                            p.Position[0], p.Position[1], p.Position[2], p.Slot, placementReclaimText(p.ReclaimAt));
}

error deleteItemRow(transaction& tx, std::uint32_t id) {
  // Without RETURNING a delete yields no row even when it succeeds, and the helper would report
  // noRows(). With it, only an id that is not stored does so.
  return itemWriteExpectRow(tx, "DELETE FROM items WHERE id = ? RETURNING id", id);
}

error checkResourceItem(transaction& tx, std::uint32_t id, std::uint32_t type, std::uint32_t templateID,
                        std::uint32_t quality, std::uint32_t resource, const std::array<float, 3>& position) {
  // The shared text ends in a space so that the appended AND stays a separate word. Its four
  // parameters, id, type, template and quality, come first; the resource and the exact coordinates
  // follow.
  static const std::string sql = std::string(singleItemWithPlacement) +
                                 "AND (item_locations.resource_id, item_locations.position_x, "
                                 "item_locations.position_y, item_locations.position_z) IS (?, ?, ?, ?)";
  return itemWriteExpectRow(tx, sql, id, type, templateID, quality, resource, position[0], position[1], position[2]);
}

error insertResourceDepletion(transaction& tx, std::uint32_t resource) {
  return itemWriteExpectRow(tx, "INSERT INTO resource_depletions(resource_id) VALUES (?) RETURNING resource_id",
                            resource);
}

error checkResourceDepleted(transaction& tx, std::uint32_t resource) {
  return itemWriteExpectRow(tx, "SELECT resource_id FROM resource_depletions WHERE resource_id=?", resource);
}

error checkResourceUnplaced(transaction& tx, std::uint32_t resource) {
  // The outer SELECT has no table and yields its single row only when the inner one finds nothing.
  // That turns "no item is placed" into the row the helper expects, and a placed item into
  // noRows().
  return itemWriteExpectRow(tx, "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM item_locations WHERE resource_id=?)",
                            resource);
}

error checkHeldItem(transaction& tx, std::uint32_t id, std::uint32_t type, std::uint32_t templateID,
                    std::uint32_t quality, std::uint32_t player, std::uint32_t slot) {
  // Player and slot use plain equality, so unlike in removeItemPlacement a player id of 0 does not
  // match a stored NULL. An item that waits for reclaim is rejected even when player and slot
  // agree.
  static const std::string sql = std::string(singleItemWithPlacement) +
                                 "AND item_locations.player_id=? AND item_locations.slot=? AND "
                                 "item_locations.reclaim_at IS NULL";
  return itemWriteExpectRow(tx, sql, id, type, templateID, quality, player, slot);
}

error insertMissionEncounter(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level) {
  // The values must stand in the order of the column list. The killed column is not listed and
  // takes its default, while checkLivingEncounter looks for killed=0.
  const sqlValue values[] = {npc, mission, level};
  return insertRow(tx, "mission_encounters", "npc_id, mission_id, level", values);
}

error checkLivingEncounter(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level) {
  return itemWriteExpectRow(tx,
                            "SELECT npc_id FROM mission_encounters WHERE npc_id=? AND mission_id=? AND level=? "
                            "AND killed=0",
                            npc, mission, level);
}

error insertPet(transaction& tx, std::uint32_t npc, std::uint32_t owner, std::uint32_t program, wallTime expiresAt) {
  const sqlValue values[] = {npc, owner, program, expiresAt};
  return insertRow(tx, "pets", "npc_id, owner_id, program_id, expires_at", values);
}

error checkPet(transaction& tx, std::uint32_t npc, std::uint32_t owner, std::uint32_t program, wallTime expiresAt) {
  // Owner, program and expiry are compared as one row, so the expiry must read back exactly as
  // insertPet bound it; a pet with the right owner but another expiry gives noRows().
  return itemWriteExpectRow(tx,
                            "SELECT npc_id FROM pets WHERE npc_id=? AND (owner_id,program_id,expires_at) IS (?,?,?)",
                            npc, owner, program, expiresAt);
}

error insertCopiedMissionKey(transaction& tx, std::uint32_t item, std::uint32_t mission) {
  // The mission id is selected from missions instead of being inserted directly. For an unknown or
  // completed mission the SELECT is empty, nothing is inserted and the caller gets noRows(), so no
  // separate test of the mission is needed.
  return itemWriteExpectRow(tx,
                            "INSERT INTO mission_keys (item_id, mission_id) SELECT ?, id FROM missions "
                            "WHERE id=? AND completed=0 RETURNING item_id",
                            item, mission);
}

error checkCopiedMissionKey(transaction& tx, std::uint32_t item, std::uint32_t mission, std::uint32_t type,
                            std::uint32_t templateID, std::uint32_t player, std::uint32_t slot) {
  // Both joins are inner joins, so the key binding, the item row and the placement must all exist.
  // Quality 1, count 1 and ammunition 0 are fixed in the text; only type and template are bound
  // for the item.
  return itemWriteExpectRow(tx,
                            "SELECT mission_keys.item_id FROM mission_keys JOIN items ON items.id = "
                            "mission_keys.item_id JOIN item_locations ON item_locations.item_id = items.id "
                            "WHERE mission_keys.item_id=? AND mission_keys.mission_id=? AND (items.type, "
                            "items.template, items.quality, items.count, items.ammo) IS (?, ?, 1, 1, 0) AND "
                            "item_locations.player_id=? AND item_locations.slot=? AND "
                            "item_locations.reclaim_at IS NULL",
                            item, mission, type, templateID, player, slot);
}

result<std::int64_t> countMissionKeys(transaction& tx, std::uint32_t mission) {
  return itemWriteCount(tx, "SELECT count(*) FROM mission_keys WHERE mission_id=?", mission);
}

error updateMissionProgress(transaction& tx, std::uint32_t id, std::uint32_t owner, std::uint32_t objective,
                            bool completed) {
  // completed=0 tests the row as it was before the update, so a call with completed=true succeeds
  // once and a repeat gets noRows(). With false the mission stays open and can be updated again.
  // The binding order follows the SQL, with the new values before id and owner, and so differs
  // from the parameter list.
  return itemWriteExpectRow(tx,
                            "UPDATE missions SET objective_id=?, completed=? WHERE id=? AND owner_id=? AND "
                            "completed=0 RETURNING id",
                            objective, completed, id, owner);
}

error deleteMissionRow(transaction& tx, std::uint32_t id, std::uint32_t owner) {
  // The owner is part of the condition, so a mission that belongs to another player is left alone
  // and reported as noRows(), just like an unknown id.
  return itemWriteExpectRow(tx, "DELETE FROM missions WHERE id=? AND owner_id=? RETURNING id", id, owner);
}

error checkNewMission(transaction& tx, std::uint32_t id, std::uint32_t objective, std::uint32_t rewardItem,
                      std::uint32_t rewardQuality) {
  // The completed flag and the owner are not compared here; checkMissionProgress adds the flag.
  return itemWriteExpectRow(tx,
                            "SELECT id FROM missions WHERE id=? AND objective_id=? AND reward_item=? AND "
                            "reward_quality=?",
                            id, objective, rewardItem, rewardQuality);
}

error checkMissionProgress(transaction& tx, std::uint32_t id, std::uint32_t objective, bool completed,
                           std::uint32_t rewardItem, std::uint32_t rewardQuality) {
  return itemWriteExpectRow(tx,
                            "SELECT id FROM missions WHERE id=? AND objective_id=? AND completed=? AND "
                            "reward_item=? AND reward_quality=?",
                            id, objective, completed, rewardItem, rewardQuality);
}

error checkMissionSettled(transaction& tx, std::uint32_t owner, std::uint32_t credits, std::uint32_t mission,
                          std::uint32_t objective) {
  // One query covers three conditions, so noRows() does not tell which one failed. `credits` is
  // the owner's whole balance after the settlement, not the amount paid: a player with 100 who is
  // paid 50 is checked with 150.
  return itemWriteExpectRow(tx,
                            "SELECT id FROM players WHERE id=? AND credits=? AND NOT EXISTS (SELECT 1 FROM "
                            "mission_keys WHERE mission_id=?) AND NOT EXISTS (SELECT 1 FROM items WHERE id=?)",
                            owner, credits, mission, objective);
}

result<std::int64_t> countMissionDoors(transaction& tx, std::uint32_t mission) {
  return itemWriteCount(tx, "SELECT count(*) FROM mission_doors WHERE mission_id=?", mission);
}

result<storedMissionDoor> readMissionDoor(transaction& tx, std::uint32_t door, std::uint32_t mission) {
  auto st = tx.prepare("SELECT id,passage,template FROM mission_doors WHERE id=? AND mission_id=?");
  if (!st) return fail(st.error());
  if (auto err = st->bindAll(door, mission)) return fail(err);
  // The step has three outcomes: a database error, no row, or a row that scan may read. A door
  // that exists but belongs to another mission counts as no row, because the mission is in the
  // condition.
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(noRows());
  storedMissionDoor stored;
  if (auto err = st->scan(stored.id, stored.passage, stored.templateID)) return fail(err);
  return stored;
}

result<std::int64_t> retiredMissionLeftovers(transaction& tx, std::uint32_t world, std::uint32_t mission) {
  // Zero means that nothing is left. The three counts are added, so two NPCs and one door with the
  // mission row gone give 3, without showing which kind remains. Characters in that playfield with
  // an id below 1000000 are not counted. The mission is bound twice, once for its row and once for
  // its doors.
  auto left = tx.queryValue<std::int64_t>(
      "SELECT (SELECT count(*) FROM characters WHERE id >= 1000000 AND playfield = ?) + "
      "(SELECT count(*) FROM missions WHERE id = ?) + (SELECT count(*) FROM mission_doors WHERE mission_id = ?)",
      world, mission, mission);
  if (!left) return fail(left.error());
  return left->value_or(0);
}

error checkMissionWorld(transaction& tx, std::uint32_t world) {
  // This is equality, not "at least": nextMissionWorld raises the same column, so once a later
  // world has been taken the check for the earlier one fails.
  return itemWriteExpectRow(tx, "SELECT id FROM world WHERE id=1 AND last_playfield_id=?", world);
}

result<std::int64_t> updateCharacterVitals(transaction& tx, std::uint32_t id, const playerVitals& v) {
  // "UPDATE characters SET health = ?, ... WHERE id = ?": the ten vitals columns.
  static const std::string sql = [] {
    std::string set;
    // The separator is added only when text is already there, so columns a and b become "a = ?, b
    // = ?". vitalsColumns() and vitalsValues() must keep the same order, since values are matched
    // to placeholders by position alone.
    for (const auto& c : splitColumns(vitalsColumns())) set += (set.empty() ? "" : ", ") + c + " = ?";
    return fmt::format("UPDATE characters SET {} WHERE id = ?", set);
  }();
  auto values = vitalsValues(v);
  // The id goes in last because its placeholder follows the whole SET list. An unknown id is not
  // an error here: it shows only as a count of 0, which the caller must test.
  values.emplace_back(id);
  return tx.execValues(sql, values);
}

error raiseWorldCounters(transaction& tx, std::uint32_t lastItem, std::uint32_t nextCharacter, std::uint32_t nextNPC) {
  // Numbered parameters let each value be used in SET and in WHERE while being bound once. With
  // 10, 5 and 7 stored and 8, 6 and 7 passed, only the second is larger, so the row becomes 10, 6
  // and 7; max() keeps the larger item counter from falling back. The test on npcs_initialized
  // lets the flag be set even when no counter rises.
  return tx.exec(
      "UPDATE world SET last_item_id=max(last_item_id, ?1), last_character_id=max(last_character_id, ?2), "
      "last_npc_id=max(last_npc_id, ?3), npcs_initialized=1 WHERE id=1 AND (last_item_id < ?1 OR "
      "last_character_id < ?2 OR last_npc_id < ?3 OR npcs_initialized = 0)",
      lastItem, nextCharacter, nextNPC);
}

error checkWorldCounters(transaction& tx, std::uint32_t lastItem, std::uint32_t nextCharacter, std::uint32_t nextNPC) {
  // The comparison is >= because raiseWorldCounters leaves a counter alone when it is already
  // higher than the value passed.
  return itemWriteExpectRow(tx,
                            "SELECT id FROM world WHERE id=1 AND last_item_id >= ? AND last_character_id >= ? AND "
                            "last_npc_id >= ? AND npcs_initialized = 1",
                            lastItem, nextCharacter, nextNPC);
}

const std::string& storedNPCQuery() {
  static const std::string sql = [] {
    // Each column carries its table name because the joined tables share names such as id. The
    // inner join yields no row for a character that has no npcs row.
    std::string columns = "characters.id";
    for (const auto& c : splitColumns(recordColumns())) columns += ", characters." + c;
    for (const auto& c : splitColumns(npcColumns())) columns += ", npcs." + c;
    return fmt::format("SELECT {} FROM characters JOIN npcs ON npcs.id = characters.id WHERE characters.id = ?",
                       columns);
  }();
  // The text is built on the first call and kept for the life of the program, so callers may hold
  // the reference.
  return sql;
}

}  // namespace qv
