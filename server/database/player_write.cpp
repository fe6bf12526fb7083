/*
 * Stores a player's state: profile, position, resources, active nanos, connected time, presence,
 * skill locks and address, and the rows of a new player. The write classes run inside the
 * transaction they are given and return the first error, so undoing a partial save is left to its
 * rollback. Profile saves and active nanos are read back after writing, and a difference is an
 * error. Stored high marks such as the last character id and the running time are only ever raised
 * here.
 */
#include "database/player_write.hpp"

#include "database/account_queries.hpp"
#include "database/player_ids.hpp"

#include <optional>

namespace qv {

error playerProfileWrite::persist(transaction& tx) {
  const std::uint32_t id = record.Profile.ID;
  if (auto err = insertPlayerRecord(tx, record)) return err;
  std::vector<sqlValue> values = profileValues(record.Profile);
  std::vector<sqlValue> vitals = vitalsValues(record.Vitals);
  // The resources follow the profile values to match the combined column list, and the same vector
  // serves both the update and the check after it.
  values.insert(values.end(), vitals.begin(), vitals.end());
  if (auto err = updateRecord(tx, "characters", id, profileAndVitalsColumns(), values)) return err;
  // Only raises the mark: saving character 40 while 100 is stored changes nothing.
  if (auto err = tx.exec("UPDATE world SET last_character_id = ? WHERE last_character_id < ?", id, id)) return err;
  if (auto err = verifyRow(tx, "characters", id, profileAndVitalsColumns(), values)) {
    return wrapf(err, "character {} profile and resources were not saved: {}", id, err);
  }
  return {};
}

// Connected time, presence and position are each optional, but the active nanos are written on
// every call, so an empty effects list clears the stored ones.
error playerPositionWrite::persist(transaction& tx) {
  const std::uint32_t id = record.Profile.ID;
  if (updateConnectedTime) {
    const sqlValue seconds(connectedSeconds);
    if (auto err = updateRecord(tx, "players", id, "connected_seconds", std::span<const sqlValue>(&seconds, 1))) {
      return err;
    }
  }
  // A negative presentAt means no presence to store; 0 is a real value. Raising the running time
  // in the same transaction keeps the presence from standing ahead of it.
  if (presentAt >= 0) {
    if (auto err = tx.exec("UPDATE players SET present_at = ? WHERE id = ?", presentAt, id)) return err;
    // The world ran at least until a presence it stored.
    if (auto err = raiseWorldRunningSeconds(tx, presentAt)) return err;
  }
  if (updatePosition) {
    if (auto err = insertPlayerRecord(tx, record)) return err;
    std::vector<sqlValue> values = positionValues(record.Position);
    std::vector<sqlValue> vitals = vitalsValues(record.Vitals);
    values.insert(values.end(), vitals.begin(), vitals.end());
    if (auto err = updateRecord(tx, "characters", id, positionAndVitalsColumns(), values)) return err;
  }
  return writeActiveNanos(tx, id, effects, now);
}

namespace {

// The final condition skips the write when nothing differs, and IS NOT makes the comparison work
// for NULL as well.
constexpr const char* upsertActiveNano =
    "INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns) "
    "VALUES (?, ?, ?, ?, ?, ?)\n\t\t\t"
    "ON CONFLICT(character_id, program_id) DO UPDATE SET caster_id=excluded.caster_id, "
    "remaining_ns=excluded.remaining_ns,\n\t\t\t"
    "ticks_left=excluded.ticks_left, next_tick_ns=excluded.next_tick_ns\n\t\t\t"
    "WHERE (caster_id, remaining_ns, ticks_left, next_tick_ns) IS NOT (excluded.caster_id, excluded.remaining_ns, "
    "excluded.ticks_left, excluded.next_tick_ns)";

}  // namespace

// Makes the stored rows equal to effects. With programs 1, 2 and 3 stored and 2 and 4 given, 2 and
// 4 are upserted, 1 and 3 are deleted, and two rows are read back. One now serves the writing and
// the check, since a later time would give other remaining times and a false mismatch.
error writeActiveNanos(transaction& tx, std::uint32_t characterID, const std::vector<activeNano>& effects,
                       wallTime now) {
  for (const activeNano& n : effects) {
    if (auto err = tx.exec(upsertActiveNano, characterID, n.program, n.caster, remainingAt(n, now).count(), n.ticksLeft,
                           tickDelayAt(n, now).count())) {
      return err;
    }
  }
  std::string remove = "DELETE FROM active_nanos WHERE character_id=?";
  std::vector<sqlValue> args{sqlValue(characterID)};
  // With no effects the statement keeps only the character condition and removes every row.
  if (!effects.empty()) {
    remove += " AND program_id NOT IN (";
    for (std::size_t i = 0; i < effects.size(); ++i) {
      remove += i == 0 ? "?" : ",?";
      args.emplace_back(effects[i].program);
    }
    remove += ")";
  }
  if (auto n = tx.execValues(remove, args); !n) return n.error();

  std::int64_t rows = 0;
  error err = tx.forEach(
      "SELECT program_id, caster_id, remaining_ns, ticks_left, next_tick_ns FROM active_nanos WHERE character_id=?",
      [&](const statement& row) -> error {
        std::uint32_t program = 0, caster = 0, ticks = 0;
        std::int64_t remaining = 0, nextTick = 0;
        if (auto e = row.scan(program, caster, remaining, ticks, nextTick)) return e;
        ++rows;
        for (const activeNano& n : effects) {
          if (n.program != program) continue;
          if (n.caster == caster && remainingAt(n, now).count() == remaining && n.ticksLeft == ticks &&
              tickDelayAt(n, now).count() == nextTick) {
            return {};
          }
          break;
        }
        return errorf("character {} active nano {} was not saved", characterID, program);
      },
      characterID);
  if (err) return err;
  // The row check above cannot see a row that is absent. This also catches two equal entries for
  // one program, which the upsert folds into a single row.
  if (rows != static_cast<std::int64_t>(effects.size())) {
    return errorf("character {} saved {} of {} active nanos", characterID, rows, effects.size());
  }
  return {};
}

result<storedNanoBalance> readNanoBalance(transaction& tx, std::uint32_t id) {
  std::optional<storedNanoBalance> found;
  error err = tx.forEach(
      "SELECT nano, nano_reserved FROM characters WHERE id=?",
      [&](const statement& row) -> error {
        found.emplace();
        return row.scan(found->nano, found->reserved);
      },
      id);
  if (err) return fail(err);
  // A missing character is an error here, so it cannot be mistaken for a balance of 0.
  if (!found) return fail(noRows());
  return *found;
}

// Returns the number of rows changed. An unknown id gives 0 and no error, so the caller has to
// look at the count.
result<std::int64_t> updateNanoBalance(transaction& tx, std::uint32_t id, std::uint32_t nano, std::uint32_t reserved) {
  return tx.execCount("UPDATE characters SET nano=?, nano_reserved=? WHERE id=?", nano, reserved, id);
}

error writeSkillLock(transaction& tx, std::uint32_t player, std::uint32_t skill, wallTime until) {
  auto n = tx.execCount(
      "INSERT INTO skill_locks (player_id, skill, locked_until) VALUES (?, ?, ?)\n\t\t"
      "ON CONFLICT(player_id, skill) DO UPDATE SET locked_until=excluded.locked_until",
      player, skill, until);
  if (!n) return n.error();
  // Either branch of the upsert touches exactly one row, even when the time is unchanged.
  if (*n != 1) return errorf("player {} skill {} lock update affected {} rows", player, skill, *n);
  return {};
}

// The position is checked before anything is written. This leaves last_character_id alone;
// insertNewPlayer raises it as well.
error insertPlayerRows(transaction& tx, std::uint32_t id, const characterRecord& r, const blob& salt,
                       const blob& hash) {
  if (error err = checkFinitePosition(id, r.Position)) return err;
  std::vector<sqlValue> values;
  values.emplace_back(id);
  for (sqlValue& v : recordValues(r)) values.push_back(std::move(v));
  values.emplace_back(salt);
  values.emplace_back(hash);
  // Built once, and in the order the values were added: id, record, salt, hash.
  static const std::string columns = "id, " + recordColumns() + ", password_salt, password_hash";
  if (error err = insertRow(tx, "characters", columns, values)) return err;
  return tx.exec("INSERT INTO players (id, creation_stamp) VALUES (?, random())", id);
}

error raiseStoredIdentities(transaction& tx, std::uint32_t player, std::uint32_t lastItem) {
  // max keeps both marks from falling, and RETURNING shows whether the world row exists, which an
  // update matching nothing would not report as an error.
  auto world = tx.queryValue<std::int64_t>(
      "UPDATE world SET last_character_id=max(last_character_id, ?), last_item_id=max(last_item_id, ?) WHERE id=1 "
      "RETURNING id",
      player, lastItem);
  if (!world) return world.error();
  if (!*world) return noRows();
  return {};
}

error insertNewPlayer(transaction& tx, std::uint32_t id, const characterRecord& r, const blob& salt, const blob& hash) {
  if (error err = insertPlayerRows(tx, id, r, salt, hash)) return err;
  // The 0 leaves last_item_id as it is, since a new player brings no item id.
  return raiseStoredIdentities(tx, id, 0);
}

namespace {
// An unchanged address matches no row, which saves a write. The host is bound twice, for the new
// value and for the comparison.
constexpr std::string_view playerAddressSQL = "UPDATE players SET last_ip = ? WHERE id = ? AND last_ip <> ?";
}  // namespace

error recordPlayerAddress(database& db, std::uint32_t id, const std::string& host) {
  return db.exec(playerAddressSQL, host, id, host);
}

error recordPlayerAddress(transaction& tx, std::uint32_t id, const std::string& host) {
  return tx.exec(playerAddressSQL, host, id, host);
}

error joinRecordWrite::persist(transaction& tx) {
  if (error err = recordLastConnected(tx, id, at, presentAt)) return err;
  // Without a host the stored address stays as it was.
  return host ? recordPlayerAddress(tx, id, *host) : error{};
}

}  // namespace qv
