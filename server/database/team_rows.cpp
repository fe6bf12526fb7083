/*
 * Runs the single SQL steps of a team change on the transaction the caller passes in, so the
 * caller decides their order and whether they are kept together. When a team is looked up, a
 * database error fails the result, while a missing row is an empty optional inside a good one.
 * Revisions are unsigned here and signed in their columns, so they are clamped when written and
 * refused when read as negative.
 */
#include "database/team_rows.hpp"

#include "database/database_writer.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qv {

namespace {

// Revisions are counted from 0 and raised by one per change, so they stay far
// below the signed range a column holds.
std::int64_t teamRevisionColumn(std::uint64_t revision) {
  // Above 9223372036854775807 the cast would give a negative number, which storedTeamRevision
  // refuses to read.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(revision, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

result<std::optional<std::uint64_t>> storedTeamRevision(transaction& tx, std::uint32_t team) {
  auto read = tx.queryValue<std::int64_t>("SELECT revision FROM teams WHERE id=?", team);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<std::uint64_t>();
  // Without this test a stored -1 would become 18446744073709551615 and pass for a huge revision.
  if (**read < 0) return fail(errorf("team {} has a negative revision", team));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**read));
}

result<bool> storedTeamMember(transaction& tx, std::uint32_t player) {
  // EXISTS answers 1 or 0 in a row of its own, so a player without a team reads as 0.
  auto read = tx.queryValue<std::int64_t>("SELECT EXISTS(SELECT 1 FROM team_members WHERE player_id=?)", player);
  if (!read) return fail(read.error());
  return read->value_or(0) != 0;
}

result<std::uint64_t> raiseTeamRevision(transaction& tx) {
  // Raising and reading in one statement makes the answer the value just stored: 7 becomes 8, and
  // 8 is returned.
  auto raised =
      tx.queryValue<std::int64_t>("UPDATE world SET team_revision=team_revision+1 WHERE id=1 RETURNING team_revision");
  if (!raised) return fail(raised.error());
  if (!*raised) return fail(error("world row is missing"));
  if (**raised < 0) return fail(error("world team revision is negative"));
  return static_cast<std::uint64_t>(**raised);
}

error updateTeamRow(transaction& tx, std::uint32_t team, std::uint32_t leader, std::uint32_t lootOrder,
                    std::uint64_t revision) {
  // The values stand in the order of the column list below, so the two must change together.
  const std::array<sqlValue, 3> values{leader, lootOrder, teamRevisionColumn(revision)};
  return updateRecord(tx, "teams", team, "leader_id, loot_order, revision", values);
}

result<std::uint32_t> insertTeamRow(transaction& tx, std::uint32_t leader, std::uint32_t lootOrder,
                                    std::uint64_t revision) {
  if (error err = tx.exec("INSERT INTO teams (leader_id, loot_order, revision) VALUES (?, ?, ?)", leader, lootOrder,
                          teamRevisionColumn(revision)))
    return fail(err);
  // Has to be read before another insert on this connection replaces it.
  const std::int64_t id = tx.lastInsertID();
  // Checked before narrowing: 4294967297 would otherwise turn into id 1.
  if (id < 1 || id > std::numeric_limits<std::uint32_t>::max()) return fail(errorf("team id {} out of range", id));
  return static_cast<std::uint32_t>(id);
}

result<std::int64_t> deleteTeamRoster(transaction& tx, std::uint32_t team) {
  return tx.execCount("DELETE FROM team_members WHERE team_id=?", team);
}

result<std::int64_t> insertTeamMember(transaction& tx, std::uint32_t player, std::uint32_t team,
                                      std::uint32_t position) {
  return tx.execCount("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, ?)", player, team,
                      position);
}

result<std::int64_t> deleteTeamRow(transaction& tx, std::uint32_t team) {
  return tx.execCount("DELETE FROM teams WHERE id=?", team);
}

result<std::optional<teamLootRow>> storedTeamLoot(transaction& tx, std::uint32_t team) {
  std::optional<teamLootRow> out;
  error err = tx.forEach(
      "SELECT loot_order, leader_id, alpha_cursor FROM teams WHERE id=?",
      [&](const statement& row) -> error {
        teamLootRow read;
        if (error e = row.scan(read.lootOrder, read.leader, read.alphaCursor)) return e;
        // Set only after a complete scan; with no matching row it stays empty.
        out = read;
        return {};
      },
      team);
  if (err) return fail(err);
  return out;
}

result<std::vector<std::uint32_t>> alphabeticalTeamRoster(transaction& tx, std::uint32_t team) {
  std::vector<std::uint32_t> out;
  // The inner join leaves out a roster entry that has no character row. The id settles ties, so
  // the order is repeatable: Anna with id 9 and anna with id 4 come as 4, 9.
  error err = tx.forEach(
      "SELECT player_id FROM team_members JOIN characters ON characters.id=player_id WHERE team_id=? "
      "ORDER BY name COLLATE NOCASE, player_id",
      [&](const statement& row) -> error {
        std::uint32_t member = 0;
        if (error e = row.scan(member)) return e;
        out.push_back(member);
        return {};
      },
      team);
  if (err) return fail(err);
  return out;
}

error updateTeamAlphaCursor(transaction& tx, std::uint32_t team, std::uint32_t member) {
  const std::array<sqlValue, 1> values{member};
  return updateRecord(tx, "teams", team, "alpha_cursor", values);
}

}  // namespace qv
