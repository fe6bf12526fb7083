/*
 * Keeps the SQL for stored missions: it takes a new world number, builds the mission insert, adds
 * keys and doors, and marks encounters killed, all within the caller's transaction. Those key,
 * door and encounter statements share one helper that binds, steps once and reports an empty
 * answer as noRows(). The start-up reads take a database and hand each row to the caller's
 * visitor, while the key lookups collect ids themselves and answer them only if the whole read
 * succeeded.
 */
#include "database/mission_rows.hpp"

#include "protocol/identity_types.hpp"

namespace qv {

result<std::optional<std::uint32_t>> nextMissionWorld(transaction& tx) {
  // Raising and reading happen in one statement, so no other value can slip in between. From
  // 4294967294 the call answers 4294967295, the largest unsigned 32-bit value; the next call
  // matches no row and answers an empty optional, not an error. A world table without row 1
  // answers the same way.
  return tx.queryValue<std::uint32_t>(
      "UPDATE world SET last_playfield_id=last_playfield_id+1 WHERE id=1 AND last_playfield_id<4294967295 "
      "RETURNING last_playfield_id");
}

std::string insertMissionStatement(std::string_view columns, std::size_t count) {
  // The first placeholder is for the id, which `count` does not include. For columns "a, b" and
  // count 2 the result is "INSERT INTO missions (id, a, b) VALUES (?, ?, ?) RETURNING id". The
  // column text is inserted as it stands, so `count` must equal the number of names in it or the
  // statement will not prepare.
  std::string values = "?";
  for (std::size_t i = 0; i < count; ++i) values += ", ?";
  std::string sql = "INSERT INTO missions (id, ";
  sql.append(columns).append(") VALUES (").append(values).append(") RETURNING id");
  return sql;
}

result<std::int64_t> returningRow(transaction& tx, std::string_view sql, const std::function<error(statement&)>& bind) {
  auto st = tx.prepare(sql);
  if (!st) return fail(st.error());
  // Binding comes before the first step, so when it fails the statement has not run and nothing is
  // changed.
  if (auto err = bind(*st)) return fail(err);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(noRows());
  // The value is copied out while the row is current, before run() takes the statement further. An
  // error from run() still fails the call, even though the id has been read.
  auto id = st->column<std::int64_t>(0);
  if (!id) return fail(id.error());
  if (auto err = st->run()) return fail(err);
  return *id;
}

error markEncounterKilled(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level) {
  // The killed=0 condition makes this a one-time change: a second call for the same encounter
  // finds no row and gets noRows(), so a kill cannot be recorded twice.
  auto row = returningRow(tx,
                          "UPDATE mission_encounters SET killed=1 WHERE npc_id=? AND mission_id=? AND level=? AND "
                          "killed=0 RETURNING npc_id",
                          [&](statement& st) { return st.bindAll(npc, mission, level); });
  // Only success or failure matters to the caller; the returned NPC id is dropped.
  return row ? error() : row.error();
}

error checkEncounterKilled(transaction& tx, std::uint32_t npc, std::uint32_t mission, std::uint32_t level) {
  auto row = returningRow(tx,
                          "SELECT npc_id FROM mission_encounters WHERE npc_id=? AND mission_id=? AND level=? AND "
                          "killed=1",
                          [&](statement& st) { return st.bindAll(npc, mission, level); });
  return row ? error() : row.error();
}

result<std::int64_t> insertMissionKey(transaction& tx, std::uint32_t mission) {
  // The same number is bound to both columns, so mission 12 gets the pair 12 and 12. Further keys
  // have item ids of their own and go through insertCopiedMissionKey.
  return returningRow(tx, "INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?) RETURNING item_id",
                      [&](statement& st) { return st.bindAll(mission, mission); });
}

result<std::int64_t> insertMissionDoor(transaction& tx, std::uint32_t mission, std::uint32_t passage,
                                       std::uint32_t templateID) {
  // The door id is not among the inserted columns: the database assigns it, and RETURNING is how
  // the caller learns it.
  return returningRow(tx, "INSERT INTO mission_doors (mission_id,passage,template) VALUES (?,?,?) RETURNING id",
                      [&](statement& st) { return st.bindAll(mission, passage, templateID); });
}

error forEachStoredMission(database& db, const rowVisit& visit) {
  // Visitors read these columns by position, so adding or moving one means changing the code that
  // scans the row as well.
  return db.forEach(
      "SELECT id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2, dimension_3, "
      "dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y, position_z, "
      "objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout, objective_id, completed "
      "FROM missions ORDER BY id",
      visit);
}

error forEachMissionDoor(database& db, const rowVisit& visit) {
  return db.forEach("SELECT id,mission_id,passage,template FROM mission_doors ORDER BY id", visit);
}

result<std::vector<std::uint32_t>> carriedMissionKeys(database& db, std::uint32_t player) {
  std::vector<std::uint32_t> out;
  // DISTINCT gives one entry for a player who carries two keys of the same mission. Only the key's
  // own placement is tested, and both slot bounds are included; unlike missionCredentialOwners,
  // this does not follow backpack_id to the holder of a bag.
  error err = db.forEach(
      "SELECT DISTINCT k.mission_id FROM mission_keys k\n\t\tJOIN item_locations l ON l.item_id=k.item_id JOIN "
      "items i ON i.id=k.item_id\n\t\tWHERE l.player_id=? AND l.slot BETWEEN 64 AND 93 AND l.reclaim_at IS "
      "NULL\n\t\tAND i.type=? AND i.template=?",
      [&](const statement& row) -> error {
        std::uint32_t mission = 0;
        if (error e = row.scan(mission)) return e;
        out.push_back(mission);
        return {};
      },
      player, missionKeyIdentity, missionKeyTemplate);
  if (err) return fail(err);
  return out;
}

result<std::vector<std::uint32_t>> missionKeyItems(database& db, std::uint32_t mission) {
  std::vector<std::uint32_t> out;
  // No placement is joined, so a key is listed wherever it lies.
  error err = db.forEach(
      "SELECT item_id FROM mission_keys WHERE mission_id=?",
      [&](const statement& row) -> error {
        std::uint32_t item = 0;
        if (error e = row.scan(item)) return e;
        out.push_back(item);
        return {};
      },
      mission);
  if (err) return fail(err);
  return out;
}

result<std::vector<std::uint32_t>> missionCredentialOwners(database& db, std::uint32_t mission) {
  std::vector<std::uint32_t> out;
  bool ownerless = false;
  error err = db.forEach(
      "SELECT DISTINCT COALESCE(l.player_id,l.bank_player_id,l.corpse_id,\n"
      " bag.player_id,bag.bank_player_id,bag.corpse_id,0)\n"
      " FROM mission_keys k JOIN item_locations l ON l.item_id=k.item_id\n"
      " LEFT JOIN item_locations bag ON bag.item_id=l.backpack_id WHERE k.mission_id=?",
      [&](const statement& row) -> error {
        std::uint32_t holder = 0;
        if (error e = row.scan(holder)) return e;
        // 0 is the fallback of the COALESCE and no real holder. It is remembered here and turned
        // into an error after the read.
        if (holder == 0) ownerless = true;
        else out.push_back(holder);
        return {};
      },
      mission);
  if (err) return fail(err);
  // One key without a holder fails the whole call, even when holders of other keys were found, so
  // the caller does not mistake a partial list for a full one.
  if (ownerless) return fail(errorf("mission {} has a key without an actor owner", mission));
  return out;
}

result<std::optional<std::uint32_t>> keyMission(database& db, std::uint32_t item) {
  std::optional<std::uint32_t> out;
  error err = db.forEach(
      "SELECT mission_id FROM mission_keys WHERE item_id=?",
      [&](const statement& row) -> error {
        std::uint32_t mission = 0;
        if (error e = row.scan(mission)) return e;
        out = mission;
        return {};
      },
      item);
  if (err) return fail(err);
  // An item that is no key leaves this empty and still counts as success; only a failed read gives
  // an error.
  return out;
}

}  // namespace qv
