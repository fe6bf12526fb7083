#include "database/database_migrations.hpp"

namespace qv {

result<std::vector<std::string>> migrationFiles(const embeddedFS& migrations) {
  auto entries = migrations.readDir("");
  if (!entries) return fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries)
    if (!e.isDir && e.name.ends_with(".sql")) out.push_back(e.name);
  return out;  // readDir answers names in order
}

error migrateWorld(transaction& tx, const embeddedFS& migrations) {
  auto version = tx.queryValue<std::int64_t>("PRAGMA user_version");
  if (!version) return version.error();
  const std::int64_t v = version->value_or(0);
  auto files = migrationFiles(migrations);
  if (!files) return files.error();
  const auto n = static_cast<std::int64_t>(files->size());
  if (v < 0 || v > n) return errorf("unsupported world database version {} (server supports through {})", v, n);

  if (v == 0) {
    auto script = migrations.readFile(baseSchemaPath);
    if (!script) return script.error();
    if (auto err = tx.exec(*script)) return err;
    if (auto err = upgradeUnversionedWorld(tx)) return err;
  }

  for (std::int64_t i = 1; i <= n; ++i) {
    const std::string& name = (*files)[static_cast<std::size_t>(i - 1)];
    if (!name.starts_with(fmt::format("{:03d}_", i)))
      return errorf("expected world migration {:03d}, found {}", i, name);
    if (v >= i) continue;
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
      {"players", "last_ip", "TEXT NOT NULL DEFAULT ''"},
      {"players", "connected_seconds", "INTEGER NOT NULL DEFAULT 0"},
      {"players", "last_connected_at", "DATETIME NOT NULL DEFAULT '0001-01-01 00:00:00+00:00'"},
      {"world", "team_revision", "INTEGER NOT NULL DEFAULT 0"},
      {"teams", "revision", "INTEGER NOT NULL DEFAULT 0"},
  };
  auto has = [&](const char* table, const char* name) -> result<bool> {
    auto n = tx.queryValue<std::int64_t>("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", table, name);
    if (!n) return fail(n.error());
    return n->value_or(0) > 0;
  };
  for (const auto& c : added) {
    auto present = has(c.table, c.name);
    if (!present) return present.error();
    if (*present) continue;
    if (auto err = tx.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.name, c.definition))) return err;
  }
  auto experience = has("missions", "experience");
  if (!experience) return experience.error();
  if (*experience) return tx.exec("ALTER TABLE missions DROP COLUMN experience");
  return {};
}

}  // namespace qv
