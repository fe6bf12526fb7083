// NPC checkpoint rows per second: 10,000 NPCs (a `characters` and an `npcs`
// row each) written through writeNPCBatch, beside the same rows written by a
// plain SQLite loop with the same settings (WAL, synchronous FULL, foreign
// keys, one transaction, 100-row upserts) in the same run; and the same
// checkpoint with five running nano effects on every NPC.
//
// The databases live in fresh directories under $TMPDIR (or /tmp).
#include "database/database.hpp"
#include "database/identities.hpp"
#include "database/npc_write.hpp"
#include "database/value_forms.hpp"

#include "bench_world.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <type_traits>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t npcCount = 10'000;

// The state of one NPC in one round. Within a round the pair of id % 1000 and id / 1000 gives each
// id its own position. The round is added to x and to NextMove, so each checkpoint carries values
// that differ from the one before: id 12,345 in round 2 stands at x 347, z 12, and its NextMove
// lies two seconds past the base.
npcState npcAt(std::uint32_t id, std::int64_t round) {
  npcState s;
  s.Character.Profile.ID = id;
  s.Character.Profile.Name = "Sentry";
  s.Character.Profile.Level = 40;
  s.Character.Position.Playfield = 950;
  const float x = static_cast<float>(id % 1000) + static_cast<float>(round);
  s.Character.Position.Position = {x, 10, static_cast<float>(id / 1000)};
  s.Character.Position.Rotation = {0, 0, 0, 1};
  s.Character.Vitals.Health = 1200;
  s.Definition = "950/district/0/fixed/1";
  s.Present = true;
  s.IdleRoaming = true;
  // Home and Destination copy the position, so they have to be set after it.
  s.Motion.Home = s.Character.Position.Position;
  s.Motion.Destination = s.Character.Position.Position;
  s.Motion.NextMove = wallTime(1'900'000'000s + std::chrono::seconds(round));
  return s;
}

// Enters each id in `saved` and in both row lists, which is why an NPC counts as two rows in the
// rates below.
npcWrite checkpointOf(std::int64_t round) {
  npcWrite w;
  for (std::uint32_t i = 0; i < npcCount; ++i) {
    const std::uint32_t id = firstNPCID + i;
    w.checkpoint.saved[id] = savedNPC{npcAt(id, round), std::nullopt, {}};
    w.characterRows.push_back(id);
    w.npcRows.push_back(id);
  }
  return w;
}

constexpr std::uint32_t effectsPerNPC = 5;

// Five running effects per NPC, as a checkpoint of a busy zone stores them.
void addEffects(npcWrite& w, std::int64_t round) {
  // Sized by effectsPerNPC, which also enters the row count of the rate, so the list and the
  // constant have to change together.
  static constexpr std::uint32_t programs[effectsPerNPC] = {310013, 310001, 310005, 310006, 310008};
  // The same base time and one-second shift as NextMove in npcAt, so the expiry times change each
  // round too.
  const wallTime now = wallTime(1'900'000'000s + std::chrono::seconds(round));
  w.now = now;
  for (std::uint32_t i = 0; i < npcCount; ++i) {
    // The `player` field carries the NPC's id here, and each effect names the same NPC as its
    // caster.
    activeNanosWrite e{.player = firstNPCID + i, .effects = {}};
    for (std::uint32_t p : programs)
      e.effects.push_back(activeNano{.program = p, .caster = firstNPCID + i, .remaining = 60s, .expiresAt = now + 60s});
    w.effects.push_back(std::move(e));
  }
}

// Times begin, persist and commit as one unit. Building the 10,000 states is paused out, and the
// round goes up with each iteration so that no checkpoint repeats the last one.
void BM_WriteNPCBatch(benchmark::State& state) {
  const bool withEffects = state.range(0) != 0;
  benchWorld w;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto write = checkpointOf(round);
    if (withEffects) addEffects(write, round);
    ++round;
    state.ResumeTiming();
    auto tx = w.world.db->begin();
    if (!tx) state.SkipWithError(tx.error().message().c_str());
    if (auto err = write.persist(*tx)) state.SkipWithError(err.message().c_str());
    if (auto err = tx->commit()) state.SkipWithError(err.message().c_str());
  }
  // 10,000 × 2 = 20,000 rows without effects, 10,000 × 7 = 70,000 with them.
  const double rows = npcCount * (2.0 + (withEffects ? effectsPerNPC : 0));
  state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * rows, benchmark::Counter::kIsRate);
  state.counters["NPCs/s"] = benchmark::Counter(double(state.iterations()) * npcCount, benchmark::Counter::kIsRate);
}

// The plain loop: the same statements prepared once, values bound directly.
struct plainLoop {
  sqlite3* db = nullptr;
  // Opens a second connection to an existing file; without the CREATE flag a wrong path fails
  // instead of making an empty database. Foreign keys and the synchronous level are settings of
  // the connection, so they are set here again, before any transaction begins.
  explicit plainLoop(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    for (const char* setup : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"})
      exec(setup);
  }
  ~plainLoop() { sqlite3_close_v2(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  // Builds one upsert for `rows` rows. With the columns "a, b" and two rows it reads: INSERT INTO
  // t (id, a, b) VALUES (?, ?, ?), (?, ?, ?) ON CONFLICT(id) DO UPDATE SET a = excluded.a, b =
  // excluded.b. The caller owns the statement and finalizes it.
  sqlite3_stmt* prepare(const std::string& table, const std::string& columns, std::size_t rows) {
    // One more than the number of commas, so k is the number of columns besides id.
    std::size_t k = 1;
    for (char c : columns) k += c == ',';
    std::string group = "(?";
    for (std::size_t i = 0; i < k; ++i) group += ", ?";
    group += ")";
    std::string sql = "INSERT INTO " + table + " (id, " + columns + ") VALUES ";
    for (std::size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + group;
    sql += " ON CONFLICT(id) DO UPDATE SET ";
    std::size_t start = 0;
    for (bool first = true;; first = false) {
      // Names are cut at comma plus space, so the column list must use exactly that separator; the
      // last name runs to the end of the string.
      const std::size_t end = columns.find(", ", start);
      const std::string name = columns.substr(start, end == std::string::npos ? std::string::npos : end - start);
      sql += (first ? "" : ", ") + name + " = excluded." + name;
      if (end == std::string::npos) break;
      start = end + 2;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    return st;
  }
};

// Picks the SQLite type at compile time. Whatever is not text, a time or a floating-point number
// is cast to a 64-bit integer, so a new field type has to convert that way or get its own branch.
template <typename T>
void bindRaw(sqlite3_stmt* st, int i, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  } else if constexpr (std::is_same_v<T, wallTime>) {
    const std::string text = formatDatabaseTime(v);
    // The text is a local that is gone before the statement runs, so SQLite has to make its own
    // copy (SQLITE_TRANSIENT).
    sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } else if constexpr (std::is_floating_point_v<T>) {
    sqlite3_bind_double(st, i, static_cast<double>(v));
  } else {
    sqlite3_bind_int64(st, i, static_cast<std::int64_t>(v));
  }
}

void BM_PlainSQLiteLoop(benchmark::State& state) {
  benchWorld w;
  const std::string path = w.world.db->path();
  plainLoop p(path);
  // The statements take their columns from recordColumns and npcColumns, while the values come
  // from visitRecordFields and fields; both sides must list the same fields in the same order,
  // since values are bound by position alone.
  sqlite3_stmt* characters = p.prepare("characters", recordColumns(), npcBatchRows);
  sqlite3_stmt* npcs = p.prepare("npcs", npcColumns(), npcBatchRows);
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto write = checkpointOf(round++);
    state.ResumeTiming();
    p.exec("BEGIN");
    for (sqlite3_stmt* st : {characters, npcs}) {
      // npcBatchRows must divide npcCount: a partial last batch would ask `saved` for an id past
      // the end, and `at` would throw.
      for (std::uint32_t first = 0; first < npcCount; first += npcBatchRows) {
        // Parameters count from 1 and run on through all rows of the batch, so the index is reset
        // per statement run and not per row.
        int i = 0;
        for (std::uint32_t n = first; n < first + npcBatchRows; ++n) {
          const std::uint32_t id = firstNPCID + n;
          const npcState& s = write.checkpoint.saved.at(id).State;
          bindRaw(st, ++i, id);
          if (st == characters)
            visitRecordFields(s.Character, [&](std::string_view, const auto& v) { bindRaw(st, ++i, v); });
          else fields(s, [&](std::string_view, const auto& v) { bindRaw(st, ++i, v); });
        }
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(p.db));
        // An updated row counts as changed just like an inserted one, so a full batch is expected
        // in every round.
        if (sqlite3_changes(p.db) != static_cast<int>(npcBatchRows)) state.SkipWithError("rows not saved");
        // A statement must be reset before its parameters can be bound again.
        sqlite3_reset(st);
      }
    }
    p.exec("COMMIT");
  }
  // Both statements are finalized before `p` closes the connection at the end of the function.
  sqlite3_finalize(characters);
  sqlite3_finalize(npcs);
  state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * npcCount * 2, benchmark::Counter::kIsRate);
}

// Argument 0 runs without effects, 1 with them. Real time is used because a commit spends much of
// its time waiting for the disk, which CPU time would not show.
BENCHMARK(BM_WriteNPCBatch)
    ->ArgName("effects")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_PlainSQLiteLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
