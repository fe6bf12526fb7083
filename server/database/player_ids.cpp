/*
 * Keeps character ids in circulation and removes characters with an empty password hash after a
 * long absence. Absence is counted in the world's running seconds, so the stored running time and
 * each player's present_at belong together, and a presence too far ahead marks the figure as
 * untrusted. absentPasswordlessPlayers lists candidates, expirablePasswordlessPlayers narrows a
 * set to those that still qualify, and passwordlessExpiry deletes a batch with its items, pets and
 * mission worlds. That deletion gathers its sets in temporary tables first and frees the ids in
 * the same transaction.
 */
#include "database/player_ids.hpp"

#include "database/value_forms.hpp"
#include "task/log.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <string>

namespace qv {

namespace {

// The reservation goes in every case, but the id becomes free only within 1 to 999999 and while no
// character holds it. Id 1000000 therefore loses its reservation and is not offered again.
error givePlayerIDBack(transaction& tx, std::uint32_t id) {
  if (error err = tx.exec("DELETE FROM player_id_reservations WHERE id = ?", id)) return err;
  return tx.exec(
      "INSERT OR IGNORE INTO free_player_ids (id) SELECT ?1 WHERE ?1 BETWEEN 1 AND 999999 "
      "AND NOT EXISTS (SELECT 1 FROM characters WHERE id = ?1)",
      id);
}

}  // namespace

error playerIDReturn::persist(transaction& tx) {
  // An empty list succeeds without a statement. A failure stops at that id, and the ids before it
  // are undone only by the transaction's rollback.
  for (const std::uint32_t id : ids) {
    if (error err = givePlayerIDBack(tx, id)) return err;
  }
  return {};
}

error playerIDReservationUse::persist(transaction& tx) {
  // The id does not join the free ids, since a character now holds it. An id without a reservation
  // deletes nothing and is no error.
  return tx.exec("DELETE FROM player_id_reservations WHERE id = ?", id);
}

error returnUnusedPlayerIDReservations(transaction& tx) {
  if (error err =
          tx.exec("INSERT OR IGNORE INTO free_player_ids (id) SELECT r.id FROM player_id_reservations r "
                  "WHERE r.id BETWEEN 1 AND 999999 AND NOT EXISTS (SELECT 1 FROM characters c WHERE c.id = r.id)")) {
    return err;
  }
  // Must follow the copy above, which reads this table. Reserved ids that already have a character
  // are not copied and just lose their reservation here.
  return tx.exec("DELETE FROM player_id_reservations");
}

error markUnjoinedDefaultCharacter(transaction& tx, std::uint32_t id) {
  // An id already marked keeps its row, and with it its earlier_run value.
  return tx.exec("INSERT OR IGNORE INTO unjoined_default_characters (id) VALUES (?)", id);
}

error markPasswordlessPresence(transaction& tx, std::uint32_t id) {
  // Only an empty presence is filled, so a stored one is not overwritten. Without a players row
  // the update touches nothing and still succeeds, so that row must be inserted first.
  return tx.exec(
      "UPDATE players SET present_at = (SELECT running_seconds FROM world WHERE id = 1) "
      "WHERE id = ? AND present_at IS NULL",
      id);
}

// Starts from the world's own figure and lets believable presences raise it. With 10000 stored and
// presences of 10500 and 20000, the bound is 13600: the result is 10500, aheadCount is 1, and
// trusted is false with the player at 20000 named.
result<storedRunningTime> readStoredRunningTime(database& db) {
  // A presence that is no whole number would make every comparison below
  // meaningless: named, so that its row can be mended.
  std::uint32_t malformed = 0;
  std::string value;
  // The cast to text lets a value of another storage type be scanned and shown in the message.
  // When no row matches, malformed stays 0, which means nothing was found.
  error err = db.forEach(
      "SELECT id, CAST(present_at AS TEXT) FROM players WHERE present_at IS NOT NULL "
      "AND typeof(present_at) <> 'integer' LIMIT 1",
      [&](const statement& row) { return row.scan(malformed, value); });
  if (err) return fail(err);
  if (malformed != 0) return fail(errorf("player {} has a presence that is no whole number: {}", malformed, value));

  auto own = db.queryValue<std::int64_t>("SELECT running_seconds FROM world WHERE id = 1");
  if (!own) return fail(own.error());
  storedRunningTime t;
  // A missing figure counts as 0, and so does a negative one.
  t.seconds = std::max<std::int64_t>(0, own->value_or(0));
  // Fixed before a presence raises t.seconds, so presences cannot vouch for one another. With 1000
  // stored the bound stays 4600, even when a presence of 4000 becomes the result.
  const std::int64_t believable = t.seconds + presenceRunningTimeMarginSeconds;
  auto raised =
      db.queryValue<std::int64_t>("SELECT COALESCE(max(present_at), 0) FROM players WHERE present_at <= ?", believable);
  if (!raised) return fail(raised.error());
  t.seconds = std::max(t.seconds, raised->value_or(0));
  auto ahead = db.queryValue<std::int64_t>("SELECT count(*) FROM players WHERE present_at > ?", believable);
  if (!ahead) return fail(ahead.error());
  t.aheadCount = static_cast<std::size_t>(ahead->value_or(0));
  if (t.aheadCount > 0) {
    t.trusted = false;
    // Of several players equally far ahead, the one with the lowest id is reported.
    err = db.forEach(
        "SELECT id, present_at FROM players WHERE present_at > ? ORDER BY present_at DESC, id LIMIT 1",
        [&](const statement& row) { return row.scan(t.aheadPlayer, t.aheadSeconds); }, believable);
    if (err) return fail(err);
  }
  return t;
}

// Drops the trusted flag, so code that counts absences needs readStoredRunningTime instead.
result<std::int64_t> storedWorldRunningSeconds(database& db) {
  auto t = readStoredRunningTime(db);
  if (!t) return fail(t.error());
  return t->seconds;
}

// With limit 1000, last_character_id 700, 30 ids given back and a reserve of 100, the result is
// 300 + 30 - 100 = 230. At last_character_id 950 the sum is -20, which is returned as 0.
result<std::int64_t> freePasswordlessIDs(database& db, std::int64_t limit, std::int64_t namedReserve) {
  // Counted as allocatePlayerID counts before a passwordless use: the ids
  // never handed out and those given back together, less the reserve. Named
  // characters take either kind, so once they have pushed the last id into
  // the reserve the ids given back are theirs too.
  auto left = db.queryValue<std::int64_t>(
      "SELECT max(0, (SELECT ?1 - last_character_id FROM world WHERE id = 1) + "
      "(SELECT count(*) FROM free_player_ids) - ?2)",
      limit, namedReserve);
  if (!left) return fail(left.error());
  return left->value_or(0);
}

// The same sum without the reserve: limit 1000, last_character_id 950 and 30 ids given back leave
// 80.
result<std::int64_t> freeNamedIDs(database& db, std::int64_t limit) {
  auto left = db.queryValue<std::int64_t>(
      "SELECT max(0, (SELECT ?1 - last_character_id FROM world WHERE id = 1) + "
      "(SELECT count(*) FROM free_player_ids))",
      limit);
  if (!left) return fail(left.error());
  return left->value_or(0);
}

error raiseWorldRunningSeconds(transaction& tx, std::int64_t seconds) {
  // The condition keeps the figure from going down: an equal or lower value matches no row and is
  // still a success.
  return tx.exec("UPDATE world SET running_seconds = ?1 WHERE running_seconds < ?1", seconds);
}

error worldRunningTimeWrite::persist(transaction& tx) { return raiseWorldRunningSeconds(tx, seconds); }

result<std::vector<std::uint32_t>> absentPasswordlessPlayers(database& db, std::int64_t lastPresent, std::size_t limit,
                                                             bool unjoined) {
  std::vector<std::uint32_t> ids;
  std::set<std::uint32_t> listed;  // an unjoined default character has a presence too
  // Shared by both queries below, so a character found by both is listed once, at its first place,
  // and the list never grows past the limit.
  const auto add = [&](const statement& row) -> error {
    std::uint32_t id = 0;
    if (error e = row.scan(id)) return e;
    if (ids.size() < limit && listed.insert(id).second) ids.push_back(id);
    return {};
  };
// Kept as a literal so that both queries apply the same test; each must name the characters table
// c. A NULL hash has no length in SQL and does not match.
#define QV_EXPIRABLE "length(c.password_hash) = 0"
  // Two look-ups, each served by an index: the default characters that
  // never joined, then the presences in order.
  error err;
  if (unjoined) {
    err = db.forEach(
        "SELECT c.id FROM unjoined_default_characters u JOIN characters c ON c.id = u.id "
        "WHERE u.earlier_run = 1 AND c.id < 1000000 AND " QV_EXPIRABLE " ORDER BY u.id LIMIT ?",
        add, static_cast<std::int64_t>(limit));
    if (err) return fail(err);
    if (ids.size() >= limit) return ids;
  }
  // Asks for the full limit again, because some rows may already be listed. With limit 10 and 4
  // listed, at most 4 of these 10 rows are repeats, which still leaves the 6 needed.
  err =
      db.forEach("SELECT p.id FROM players p JOIN characters c ON c.id = p.id WHERE p.present_at <= ? AND " QV_EXPIRABLE
                 " ORDER BY p.present_at, p.id LIMIT ?",
                 add, lastPresent, static_cast<std::int64_t>(limit));
#undef QV_EXPIRABLE
  if (err) return fail(err);
  return ids;
}

result<std::map<std::uint32_t, expirablePlayer>> expirablePasswordlessPlayers(database& db,
                                                                              const std::set<std::uint32_t>& ids,
                                                                              std::int64_t lastPresent, bool unjoined) {
  // The set travels as one JSON array in a single parameter, so the statement text is the same for
  // any size: 5 and 9 become [5,9], and an empty set becomes [], which yields no rows.
  std::string asked = "[";
  for (const std::uint32_t id : ids) {
    if (asked.size() > 1) asked += ',';
    asked += std::to_string(id);
  }
  asked += ']';
  std::map<std::uint32_t, expirablePlayer> out;
  // An id absent from the result no longer qualifies. A NULL presence fails the comparison, so
  // such a character passes only through the unjoined branch and is returned with presentAt 0. The
  // left join keeps characters without a team.
  error err = db.forEach(
      "SELECT c.id, COALESCE(m.team_id, 0), COALESCE(p.present_at, 0) FROM json_each(?1) j JOIN characters c ON c.id = "
      "j.value "
      "JOIN players p ON p.id = c.id LEFT JOIN team_members m ON m.player_id = c.id "
      "WHERE c.id < 1000000 AND length(c.password_hash) = 0 AND (p.present_at <= ?2 OR (?3 AND EXISTS "
      "(SELECT 1 FROM unjoined_default_characters u WHERE u.id = c.id AND u.earlier_run = 1)))",
      [&](const statement& row) -> error {
        std::uint32_t id = 0;
        expirablePlayer player;
        if (error e = row.scan(id, player.team, player.presentAt)) return e;
        out.emplace(id, player);
        return {};
      },
      asked, lastPresent, unjoined ? 1 : 0);
  if (err) return fail(err);
  return out;
}

error markEarlierRunsUnjoined(database& db) {
  // An unjoined character passes the two queries above by that route only once its earlier_run is
  // 1, which this sets on rows that still have 0.
  return db.exec("UPDATE unjoined_default_characters SET earlier_run = 1 WHERE earlier_run = 0");
}

namespace {

// The batch's sets, in temporary tables of the writer's connection.
constexpr std::string_view expirySetup[] = {
    "CREATE TEMP TABLE IF NOT EXISTS expiring_players (id INTEGER PRIMARY KEY)",
    "CREATE TEMP TABLE IF NOT EXISTS expiring_worlds (id INTEGER PRIMARY KEY)",
    "CREATE TEMP TABLE IF NOT EXISTS expiring_actors (id INTEGER PRIMARY KEY)",
    "CREATE TEMP TABLE IF NOT EXISTS expiring_items (id INTEGER PRIMARY KEY)",
    "DELETE FROM temp.expiring_players",
    "DELETE FROM temp.expiring_worlds",
    "DELETE FROM temp.expiring_actors",
    "DELETE FROM temp.expiring_items",
};

// These fragments are pasted into the statements below as subqueries, so they read the temporary
// tables as filled at the moment each statement runs.
#define QV_EXPIRING "(SELECT id FROM temp.expiring_players)"
// Reads the missions table itself, so its users have to run before the owners' rows are deleted.
#define QV_EXPIRING_MISSIONS "(SELECT id FROM missions WHERE owner_id IN " QV_EXPIRING ")"
#define QV_EXPIRING_WORLDS "(SELECT id FROM temp.expiring_worlds)"

// What goes besides the players: as the console's deletion of one player
// finds it, for the whole set.
constexpr std::string_view expiryGather[] = {
    "INSERT OR IGNORE INTO temp.expiring_worlds SELECT world_id FROM missions WHERE owner_id IN " QV_EXPIRING,
    "INSERT OR IGNORE INTO temp.expiring_actors SELECT id FROM temp.expiring_players",
    "INSERT OR IGNORE INTO temp.expiring_actors SELECT npc_id FROM pets WHERE owner_id IN " QV_EXPIRING,
    "INSERT OR IGNORE INTO temp.expiring_actors SELECT c.id FROM characters c JOIN npcs n ON n.id = c.id "
    "WHERE c.playfield IN " QV_EXPIRING_WORLDS,
    "INSERT OR IGNORE INTO temp.expiring_items SELECT item_id FROM mission_keys WHERE mission_id "
    "IN " QV_EXPIRING_MISSIONS,
    "INSERT OR IGNORE INTO temp.expiring_items SELECT item_id FROM item_locations WHERE player_id IN " QV_EXPIRING,
    "INSERT OR IGNORE INTO temp.expiring_items SELECT item_id FROM item_locations WHERE bank_player_id IN " QV_EXPIRING,
    "INSERT OR IGNORE INTO temp.expiring_items SELECT item_id FROM item_locations WHERE mission_id "
    "IN " QV_EXPIRING_MISSIONS,
    "INSERT OR IGNORE INTO temp.expiring_items SELECT item_id FROM item_locations WHERE corpse_id IN "
    "(SELECT id FROM temp.expiring_actors)",
};

// The players' traces in rows that stay, then what marks a character as
// inside one of the removed worlds.
constexpr std::string_view expiryTraces[] = {
    "DELETE FROM chat_history WHERE owner IN " QV_EXPIRING " OR sender_id IN " QV_EXPIRING
    " OR recipient_id IN " QV_EXPIRING,
    "DELETE FROM npc_damage_contributors WHERE player_id IN " QV_EXPIRING,
    "UPDATE npcs SET leading_contributor = 0 WHERE leading_contributor IN " QV_EXPIRING,
    "UPDATE npcs SET looter = 0 WHERE looter IN " QV_EXPIRING,
    "UPDATE teams SET alpha_cursor = 0 WHERE alpha_cursor IN " QV_EXPIRING,
    "DELETE FROM active_nanos WHERE program_id = 157490 AND character_id IN "
    "(SELECT id FROM characters WHERE playfield IN " QV_EXPIRING_WORLDS ")",
    "DELETE FROM npc_populations WHERE playfield IN " QV_EXPIRING_WORLDS,
};

#undef QV_EXPIRING_WORLDS
#undef QV_EXPIRING_MISSIONS
#undef QV_EXPIRING

result<std::int64_t> tempCount(transaction& tx, std::string_view table) {
  // A table name cannot be bound as a parameter, so it is formatted into the text; the calls here
  // pass literal names.
  auto n = tx.queryValue<std::int64_t>(fmt::format("SELECT count(*) FROM temp.{}", table));
  if (!n) return fail(n.error());
  return n->value_or(0);
}

// A player character of another owner inside a removed mission world, and
// where that mission returns it.
struct missionLeaver {
  std::uint32_t id = 0;
  // The mission's exterior playfield, where the character goes, not the world it is stored in.
  std::uint32_t playfield = 0;
  std::uint32_t entrance = 0;
};

}  // namespace

// Gathers everything first, then deletes, since the later steps would remove the rows the
// gathering reads. Each count check compares what was deleted with what was gathered and fails the
// batch on a difference. After an error removed and moved both read 0, because they are set only
// at the end.
error passwordlessExpiry::persist(transaction& tx) {
  removed = 0;
  moved = 0;
  // The temporary tables outlive a transaction on their connection, so an earlier batch's ids must
  // be cleared before this one is filled in.
  for (const std::string_view sql : expirySetup) {
    if (error err = tx.exec(sql)) return err;
  }
  for (const std::uint32_t id : ids) {
    if (error err = tx.exec("INSERT OR IGNORE INTO temp.expiring_players (id) VALUES (?)", id)) return err;
  }
  // The order matters: the worlds are needed to find their NPCs, and the actors must be complete
  // before the items in their corpses are looked up.
  for (const std::string_view sql : expiryGather) {
    if (error err = tx.exec(sql)) return err;
  }
  // Backpacks hold items, which may be backpacks again.
  auto items = tempCount(tx, "expiring_items");
  if (!items) return items.error();
  // Repeats until a pass adds nothing. If backpack 10 holds backpack 11, which holds item 12, the
  // count goes 1, 2, 3, 3 and the loop ends. Ids already present are ignored, so even a cycle
  // ends.
  for (;;) {
    if (error err = tx.exec("INSERT OR IGNORE INTO temp.expiring_items SELECT item_id FROM item_locations "
                            "WHERE backpack_id IN (SELECT id FROM temp.expiring_items)")) {
      return err;
    }
    auto now = tempCount(tx, "expiring_items");
    if (!now) return now.error();
    if (*now == *items) break;
    items = now;
  }

  // The characters of other players inside the removed worlds.
  std::vector<missionLeaver> leavers;
  // Read while the missions still exist. The id bound leaves out characters from 1000000 up, and
  // the expiring players are left out because they are deleted, not moved.
  error err = tx.forEach(
      "SELECT c.id, m.playfield, m.entrance FROM characters c JOIN missions m ON m.world_id = c.playfield "
      "WHERE m.owner_id IN (SELECT id FROM temp.expiring_players) AND c.id < 1000000 "
      "AND c.id NOT IN (SELECT id FROM temp.expiring_players) ORDER BY c.id",
      [&](const statement& row) -> error {
        missionLeaver l;
        if (error e = row.scan(l.id, l.playfield, l.entrance)) return e;
        leavers.push_back(l);
        return {};
      });
  if (err) return err;

  if (error e = tx.exec("DELETE FROM item_locations WHERE item_id IN (SELECT id FROM temp.expiring_items)")) return e;
  auto deletedItems = tx.execCount("DELETE FROM items WHERE id IN (SELECT id FROM temp.expiring_items)");
  if (!deletedItems) return deletedItems.error();
  // A gathered id without an items row makes the count fall short, such as 7 of 8, and the whole
  // batch fails.
  if (*deletedItems != *items) return errorf("{} of {} items of expiring players were stored", *deletedItems, *items);
  // Must run before the leavers are moved: their mission nano is found through the playfield they
  // are still stored in, which the move changes.
  for (const std::string_view sql : expiryTraces) {
    if (error e = tx.exec(sql)) return e;
  }
  for (const missionLeaver& l : leavers) {
    // The lookup is needed only when somebody has to leave, so a batch without leavers works with
    // an empty one.
    if (!returns) return errorf("character {} is inside an expiring player's mission world", l.id);
    auto place = returns(l.playfield, l.entrance);
    if (!place) return wrapf(place.error(), "character {} leaving a mission world: {}", l.id, place.error());
    if (error e = tx.exec(
            "UPDATE characters SET playfield = ?, position_x = ?, position_y = ?, position_z = ?, rotation_x = ?, "
            "rotation_y = ?, rotation_z = ?, rotation_w = ?, return_playfield = 0, return_door = 0 WHERE id = ?",
            place->playfield, place->position[0], place->position[1], place->position[2], place->rotation[0],
            place->rotation[1], place->rotation[2], place->rotation[3], l.id)) {
      return e;
    }
  }
  // Also ends effects these actors cast on characters that stay.
  if (error e = tx.exec("DELETE FROM active_nanos WHERE caster_id IN (SELECT id FROM temp.expiring_actors)")) return e;
  // The players' rows first: as a cascade of each character's removal they
  // cost about twice as much.
  auto players = tempCount(tx, "expiring_players");
  if (!players) return players.error();
  auto deletedPlayers = tx.execCount("DELETE FROM players WHERE id IN (SELECT id FROM temp.expiring_players)");
  if (!deletedPlayers) return deletedPlayers.error();
  if (*deletedPlayers != *players) return errorf("{} of {} expiring players were stored", *deletedPlayers, *players);
  auto actors = tempCount(tx, "expiring_actors");
  if (!actors) return actors.error();
  auto deleted = tx.execCount("DELETE FROM characters WHERE id IN (SELECT id FROM temp.expiring_actors)");
  if (!deleted) return deleted.error();
  // The actors include the players, so this count covers players, pets and NPCs together.
  if (*deleted != *actors) return errorf("{} of {} characters of expiring players were stored", *deleted, *actors);
  // The ids come back in the same commit.
  if (error e = tx.exec("DELETE FROM player_id_reservations WHERE id IN (SELECT id FROM temp.expiring_players)")) {
    return e;
  }
  // No check for a stored character is needed here, as the count above has shown that all of them
  // were deleted.
  if (error e = tx.exec("INSERT OR IGNORE INTO free_player_ids (id) SELECT id FROM temp.expiring_players "
                        "WHERE id BETWEEN 1 AND 999999")) {
    return e;
  }
  // Counted from the temporary table, so an id given twice in ids counts once.
  removed = static_cast<std::size_t>(*players);
  moved = leavers.size();
  return {};
}

}  // namespace qv
