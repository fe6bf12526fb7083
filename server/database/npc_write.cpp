/*
 * Turns NPC state into multi-row upserts inside a transaction that the caller supplies. Column
 * text and bound values come from the same field walk, so names and parameters line up by
 * position. A checkpoint goes through persist, which looks up each listed id among the saved
 * copies and writes rows in chunks; a single NPC goes through writeNPCState, which flattens its
 * values first and reads its contributor rows back. Both paths share the SQL builder and the
 * changed-row check, and the first error ends the write.
 */
#include "database/npc_write.hpp"

#include "database/player_write.hpp"
#include "task/text.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

// The statement text of writeNPCBatch. The names come from the fixed column
// lists of this layer and are checked to be plain identifiers.
result<std::string> npcBatchSQL(std::string_view table, std::string_view columns, std::size_t rows) {
  if (!plainIdentifier(table)) return fail(errorf("checkpoint: invalid table name {}", quote(table)));
  std::vector<std::string_view> names;
  // Splits on the exact separator ", ", the one npcColumns joins with. For "a, b" the first end is
  // 1, the next start is 3, and the last name runs to the end of the text.
  for (std::size_t start = 0;;) {
    const std::size_t end = columns.find(", ", start);
    names.push_back(columns.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  for (auto name : names)
    if (!plainIdentifier(name)) return fail(errorf("checkpoint {}: invalid column name {}", table, quote(name)));
  // The leading placeholder is the id, so two column names give "(?, ?, ?)".
  std::string group = "(?";
  for (std::size_t i = 0; i < names.size(); ++i) group += ", ?";
  group += ")";
  std::string sql = fmt::format("INSERT INTO {} (id, {}) VALUES ", table, columns);
  sql.reserve(sql.size() + rows * (group.size() + 2) + names.size() * 40);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += group;
  }
  // An id already in the table has its listed columns overwritten from the row offered, so new and
  // known NPCs take the same statement.
  sql += " ON CONFLICT(id) DO UPDATE SET ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) sql += ", ";
    fmt::format_to(std::back_inserter(sql), "{} = excluded.{}", names[i], names[i]);
  }
  return sql;
}

constexpr std::string_view deleteContributorsSQL = "DELETE FROM npc_damage_contributors WHERE npc_id=?";
constexpr std::string_view insertContributorSQL =
    "INSERT INTO npc_damage_contributors (npc_id, player_id, team_id, damage) VALUES (?, ?, ?, ?)";
constexpr std::string_view insertContributorReturningSQL =
    "INSERT INTO npc_damage_contributors (npc_id, player_id, team_id, damage) VALUES (?, ?, ?, ?) RETURNING npc_id";
constexpr std::string_view countContributorsSQL = "SELECT COUNT(*) FROM npc_damage_contributors WHERE npc_id=?";
constexpr std::string_view deleteNPCCharacterSQL = "DELETE FROM characters WHERE id=?";
// The comparison lets the counter only rise: storing an NPC with a lower id leaves it as it is.
constexpr std::string_view raiseLastNPCSQL = "UPDATE world SET last_npc_id = ? WHERE id = 1 AND last_npc_id < ?";

void appendNPCValues(std::vector<sqlValue>& out, std::uint32_t id, const npcState& s) {
  out.emplace_back(id);
  fields(s, [&](std::string_view, const auto& v) { out.emplace_back(v); });
}

void appendCharacterValues(std::vector<sqlValue>& out, std::uint32_t id, const characterRecord& r) {
  out.emplace_back(id);
  visitRecordFields(r, [&](std::string_view, const auto& v) { out.emplace_back(v); });
}

// Binds the id and a row's values, walked by `visit`, from parameter `param` on.
template <typename Row, typename Visit>
error bindRow(statement& st, int& param, std::uint32_t id, const Row& row, Visit&& visit) {
  error err = st.bind(++param, id);
  visit(row, [&](std::string_view, const auto& v) {
    // The walk cannot be cut short, so after a failure the remaining values are skipped and the
    // first error is kept.
    if (!err) err = st.bind(++param, v);
  });
  return err;
}

// Runs a prepared batch of `rows` rows and checks that each of them changed.
error runBatch(statement& st, std::string_view table, std::size_t rows) {
  if (auto err = st.run()) return err;
  const auto changed = st.changes();
  // The reset readies the statement for the next full chunk.
  if (auto err = st.reset()) return err;
  if (static_cast<std::size_t>(changed) != rows)
    return errorf("checkpoint {}: saved {} of {} rows", table, changed, rows);
  return {};
}

// Writes the rows of `ids` in chunks of at most npcBatchRows, each row bound
// by `bind(statement, param, id)`. The statement of a full chunk is prepared
// once and run again for every full chunk.
template <typename Bind>
error writeChunks(transaction& tx, std::string_view table, const std::string& columns,
                  const std::vector<std::uint32_t>& ids, Bind&& bind) {
  // With 250 ids, `full` is prepared for the first 100 and reused for the second, and a `tail` is
  // prepared for the last 50. No ids means no statement at all.
  statement full;
  for (std::size_t first = 0; first < ids.size(); first += npcBatchRows) {
    const std::size_t n = std::min(npcBatchRows, ids.size() - first);
    statement tail;
    statement* st = n == npcBatchRows ? &full : &tail;
    if (!*st) {
      auto sql = npcBatchSQL(table, columns, n);
      if (!sql) return sql.error();
      auto prepared = tx.prepare(*sql);
      if (!prepared) return prepared.error();
      *st = std::move(*prepared);
    }
    // Numbering restarts with each chunk, so a reused statement gets every parameter bound anew.
    int param = 0;
    for (std::size_t i = first; i < first + n; ++i)
      if (auto err = bind(*st, param, ids[i])) return err;
    if (auto err = runBatch(*st, table, n)) return err;
  }
  return {};
}

error replaceContributors(transaction& tx, std::uint32_t id, const std::optional<contributorMap>& tally) {
  // Deleting first drops contributors that are no longer in the tally. A missing tally and an
  // empty one both leave no rows.
  if (auto err = tx.exec(deleteContributorsSQL, id)) return err;
  if (!tally) return {};
  for (const auto& [who, damage] : *tally)
    if (auto err = tx.exec(insertContributorSQL, id, who.player, who.team, damage)) return err;
  return {};
}

}  // namespace

const std::string& npcColumns() {
  static const std::string columns = [] {
    std::string out;
    // A default state serves only to walk the names; its values are ignored.
    npcState s;
    fields(s, [&](std::string_view name, auto&) {
      if (!out.empty()) out += ", ";
      out += name;
    });
    return out;
  }();
  return columns;
}

error writeNPCBatch(transaction& tx, std::string_view table, std::string_view columns, std::size_t rows,
                    std::span<const sqlValue> values) {
  auto sql = npcBatchSQL(table, columns, rows);
  if (!sql) return sql.error();
  auto st = tx.prepare(*sql);
  if (!st) return st.error();
  // Parameters count from 1. The caller must supply rows * (columns + 1) values, since the id is
  // not in `columns`.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (auto err = st->bind(static_cast<int>(i + 1), values[i])) return err;
  return runBatch(*st, table, rows);
}

bool npcWrite::empty() const {
  // Saved copies alone do not count as work: without a listed id, persist writes nothing from
  // them.
  return characterRows.empty() && npcRows.empty() && contributors.empty() && effects.empty() &&
         checkpoint.removed.empty();
}

error npcWrite::persist(transaction& tx) {
  // The pointer refers into `checkpoint.saved`, which stays unchanged during the write. A listed
  // id without a copy fails the whole write.
  const auto copyOf = [&](std::uint32_t id) -> result<const savedNPC*> {
    auto it = checkpoint.saved.find(id);
    if (it == checkpoint.saved.end()) return fail(errorf("checkpoint: NPC {} has no saved copy", id));
    return &it->second;
  };
  // These wrap the field walkers as objects, because a function template cannot be passed to
  // bindRow by name.
  const auto visitRecord = [](const characterRecord& r, auto&& f) { visitRecordFields(r, f); };
  const auto visitNPC = [](const npcState& s, auto&& f) { fields(s, f); };
  auto err =
      writeChunks(tx, "characters", recordColumns(), characterRows, [&](statement& st, int& param, std::uint32_t id) {
        auto copy = copyOf(id);
        if (!copy) return copy.error();
        return bindRow(st, param, id, (*copy)->State.Character, visitRecord);
      });
  if (err) return err;
  err = writeChunks(tx, "npcs", npcColumns(), npcRows, [&](statement& st, int& param, std::uint32_t id) {
    auto copy = copyOf(id);
    if (!copy) return copy.error();
    return bindRow(st, param, id, (*copy)->State, visitNPC);
  });
  if (err) return err;
  for (const auto& [id, tally] : contributors)
    if (auto e = replaceContributors(tx, id, tally)) return e;
  for (const auto& e : effects)
    if (auto werr = writeActiveNanos(tx, e.player, e.effects, now)) return werr;
  // Removals come last, so an id both written and removed ends up without its `characters` row.
  for (std::uint32_t id : checkpoint.removed)
    if (auto e = tx.exec(deleteNPCCharacterSQL, id)) return e;
  return {};
}

error writeNPCState(transaction& tx, const npcState& state, const contributorMap* tally) {
  const std::uint32_t id = state.Character.Profile.ID;
  std::vector<sqlValue> values;
  appendCharacterValues(values, id, state.Character);
  if (auto err = writeNPCBatch(tx, "characters", recordColumns(), 1, values)) return err;
  // The buffer is reused; without the clear, the character values would be bound ahead of the NPC
  // ones.
  values.clear();
  appendNPCValues(values, id, state);
  if (auto err = writeNPCBatch(tx, "npcs", npcColumns(), 1, values)) return err;
  if (auto err = tx.exec(deleteContributorsSQL, id)) return err;
  const std::int64_t expected = tally ? static_cast<std::int64_t>(tally->size()) : 0;
  if (tally) {
    for (const auto& [who, damage] : *tally) {
      auto back = tx.queryValue<std::uint32_t>(insertContributorReturningSQL, id, who.player, who.team, damage);
      if (!back) return back.error();
      // An insert that returns no row leaves the optional empty, which also compares unequal to
      // the id.
      if (*back != id) return errorf("NPC {} damage contributions were not saved", id);
    }
  }
  auto stored = tx.queryValue<std::int64_t>(countContributorsSQL, id);
  if (!stored) return stored.error();
  // The count must match exactly, so 3 contributors need 3 rows. The fallback of -1 can never
  // equal a size, which makes a missing answer a failure.
  if (stored->value_or(-1) != expected) return errorf("NPC {} damage contributions were not saved", id);
  // Widened before adding, so the highest 32-bit id gives 4294967296 and does not wrap to 0.
  const std::int64_t next = std::int64_t{id} + 1;
  // Bound twice, as new value and as limit: id 41 raises a stored 40 to 42 but leaves 50 alone.
  return tx.exec(raiseLastNPCSQL, next, next);
}

}  // namespace qv
