#pragma once
// The world database's schema versions. The schema is a file format: a file
// written by one build is opened, and if need be upgraded, by the next.
// `user_version` n means migrations 1 to n have run; 0 is a new file or one
// written before versions were kept.
#include "assets/embedded_fs.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// Where the base schema script lives inside the migrations tree.
inline constexpr const char* baseSchemaPath = "base/schema.sql";

// The migration files of the tree (*.sql at its top, in name order).
result<std::vector<std::string>> migrationFiles(const embeddedFS& migrations);

// The free bytes that a process without privileges may write on the file
// system holding `dir`.
result<std::uint64_t> freeDiskBytes(const std::string& dir);

// Brings the schema to the newest version inside `tx`. `migrations` is the
// tree below "migrations/" (the embedded one in the server). A migration that
// rewrites a whole table needs about that table's size free beside the file
// for the write-ahead log; when `freeBytes` is given (it answers the free
// bytes there), such a migration first checks, and with too little room
// nothing is changed and the error says what is needed and what is free.
error migrateWorld(transaction& tx, const embeddedFS& migrations,
                   const std::function<result<std::uint64_t>()>& freeBytes = {});

// The column upgrade of an unversioned file (called by migrateWorld).
error upgradeUnversionedWorld(transaction& tx);

}  // namespace qv
