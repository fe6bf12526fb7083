/*
 * Brings a world database's schema up to the number of migration files, inside the caller's
 * transaction. The stored user_version picks the path: at 0 the base script and the column upgrade
 * run first, then each migration above the stored version runs in order and records its own
 * number. A migration listed as a table rewrite must first pass a comparison of the table's size
 * with the free disk space. The first error ends the run, and undoing the earlier steps is left to
 * the caller's rollback.
 */
#include "database/database_migrations.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv {

namespace {

// Migrations that rewrite every row of a table: while one runs, the
// write-ahead log beside the file holds a copy of each page it writes (the
// chat history's retention took 530 MB of log for 528 MB of history).
struct tableRewrite {
  const char* migration;
  const char* table;
};
// The name must equal the migration's file name exactly; otherwise the room check is skipped
// without an error.
constexpr tableRewrite tableRewrites[] = {{"003_chat_history_retention.sql", "chat_history"}};

// The bytes of the pages of `table` and its indexes; without SQLite's page
// statistics, those of the whole file, which holds them.
result<std::uint64_t> tableBytes(transaction& tx, const char* table) {
  // dbstat's second argument asks for one summed row per b-tree, and tbl_name matches the table
  // itself as well as its indexes.
  auto pages = tx.queryValue<std::int64_t>(
      "SELECT sum(pgsize) FROM dbstat('main', 1) WHERE name IN (SELECT name FROM sqlite_schema WHERE tbl_name = ?)",
      table);
  if (!pages)
    pages = tx.queryValue<std::int64_t>("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!pages) return fail(pages.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(pages->value_or(0), 0));
}

// Refuses the rewrite of `table` by `migration` when less than the table's
// size and an eighth more (the new index, the log's own frames) is free.
error checkRewriteRoom(transaction& tx, const tableRewrite& rewrite,
                       const std::function<result<std::uint64_t>()>& freeBytes) {
  auto size = tableBytes(tx, rewrite.table);
  if (!size)
    return wrapf(size.error(), "world migration {}: size of {}: {}", rewrite.migration, rewrite.table, size.error());
  // A table of 800 MB needs 900 MB: exactly 900 passes, less is refused.
  const std::uint64_t needed = *size + *size / 8;
  auto room = freeBytes();
  if (!room) return wrapf(room.error(), "world migration {}: free disk: {}", rewrite.migration, room.error());
  if (*room >= needed) return {};
  return errorf(
      "world migration {} rewrites {} ({:.1f} MB) and needs {:.1f} MB of free disk beside the world database, but "
      "{:.1f} MB are free; free some disk space and start again",
      rewrite.migration, rewrite.table, static_cast<double>(*size) / 1e6, static_cast<double>(needed) / 1e6,
      static_cast<double>(*room) / 1e6);
}

}  // namespace

result<std::uint64_t> freeDiskBytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return fail(errorf("statvfs {}: {}", dir, std::strerror(errno)));
  // f_bavail counts blocks of f_frsize bytes; widening before the multiplication keeps the product
  // from overflowing where the block count is a narrower type.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

result<std::vector<std::string>> migrationFiles(const embeddedFS& migrations) {
  auto entries = migrations.readDir("");
  if (!entries) return fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries)
    if (!e.isDir && e.name.ends_with(".sql")) out.push_back(e.name);
  return out;  // readDir answers names in order
}

error migrateWorld(transaction& tx, const embeddedFS& migrations,
                   const std::function<result<std::uint64_t>()>& freeBytes) {
  auto version = tx.queryValue<std::int64_t>("PRAGMA user_version");
  if (!version) return version.error();
  const std::int64_t v = version->value_or(0);
  auto files = migrationFiles(migrations);
  if (!files) return files.error();
  const auto n = static_cast<std::int64_t>(files->size());
  // A version above the file count comes from a newer schema, which this server must not touch.
  if (v < 0 || v > n) return errorf("unsupported world database version {} (server supports through {})", v, n);

  // The base script goes first because the column upgrade alters tables that a new file does not
  // have yet.
  if (v == 0) {
    auto script = migrations.readFile(baseSchemaPath);
    if (!script) return script.error();
    if (auto err = tx.exec(*script)) return err;
    if (auto err = upgradeUnversionedWorld(tx)) return err;
  }

  for (std::int64_t i = 1; i <= n; ++i) {
    const std::string& name = (*files)[static_cast<std::size_t>(i - 1)];
    // The check comes before the skip below, so a gap or duplicate number is caught even among
    // migrations that have already run. With 001_ and 003_ alone, i = 2 meets 003_ and fails.
    if (!name.starts_with(fmt::format("{:03d}_", i)))
      return errorf("expected world migration {:03d}, found {}", i, name);
    // With v = 2 and three files, only the third runs.
    if (v >= i) continue;
    for (const tableRewrite& rewrite : tableRewrites) {
      if (!freeBytes || name != rewrite.migration) continue;
      if (auto err = checkRewriteRoom(tx, rewrite, freeBytes)) return err;
    }
    auto script = migrations.readFile(name);
    if (!script) return script.error();
    if (auto err = tx.exec(*script)) return wrapf(err, "world migration {}: {}", name, err);
    // PRAGMA takes no parameters; i is our own number.
    if (auto err = tx.exec(fmt::format("PRAGMA user_version = {}", i))) return err;
  }
  return {};
}

error upgradeUnversionedWorld(transaction& tx) {
  struct column {
    const char* table;
    const char* name;
    const char* definition;
  };
  static const column added[] = {
      {"characters", "title", "TEXT NOT NULL DEFAULT ''"},
      {"characters", "password_salt", "BLOB NOT NULL DEFAULT X''"},
      {"characters", "password_hash", "BLOB NOT NULL DEFAULT X''"},
      {"players", "last_ip", "TEXT NOT NULL DEFAULT ''"},
      {"players", "connected_seconds", "INTEGER NOT NULL DEFAULT 0"},
      {"players", "last_connected_at", "DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00'"},
      {"world", "team_revision", "INTEGER NOT NULL DEFAULT 0"},
      {"teams", "revision", "INTEGER NOT NULL DEFAULT 0"},
  };
  // SQLite has no ADD COLUMN IF NOT EXISTS, so presence is looked up first; this also makes the
  // upgrade harmless on tables that already have the columns.
  auto has = [&](const char* table, const char* name) -> result<bool> {
    auto n = tx.queryValue<std::int64_t>("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", table, name);
    if (!n) return fail(n.error());
    return n->value_or(0) > 0;
  };
  for (const auto& c : added) {
    auto present = has(c.table, c.name);
    if (!present) return present.error();
    if (*present) continue;
    // Identifiers cannot be bound as parameters, so the text is formatted, from the constants
    // above only. Each definition carries a default because SQLite refuses to add a NOT NULL
    // column without one.
    if (auto err = tx.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.name, c.definition))) return err;
  }
  auto experience = has("missions", "experience");
  if (!experience) return experience.error();
  if (*experience) return tx.exec("ALTER TABLE missions DROP COLUMN experience");
  return {};
}

}  // namespace qv
