#pragma once
// The world database's schema versions. The schema is a file format: a file
// written by one build is opened, and if need be upgraded, by the next.
// `user_version` n means migrations 1 to n have run; 0 is a new file or one
// written before versions were kept.
#include "assets/embedded_fs.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

namespace qv {

// Where the base schema script lives inside the migrations tree.
inline constexpr const char* baseSchemaPath = "base/schema.sql";

// The migration files of the tree (*.sql at its top, in name order).
result<std::vector<std::string>> migrationFiles(const embeddedFS& migrations);

// Brings the schema to the newest version inside `tx`. `migrations` is the
// tree below "migrations/" (the embedded one in the server).
error migrateWorld(transaction& tx, const embeddedFS& migrations);

// The column upgrade of an unversioned file (called by migrateWorld).
error upgradeUnversionedWorld(transaction& tx);

}  // namespace qv
