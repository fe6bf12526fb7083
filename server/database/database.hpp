#pragma once
// The world database file data/world.sqlite: opening it (schema migration,
// the world row) with the long-lived services that depend on it, and the
// final ordered stop of those services.
#include "assets/embedded_fs.hpp"
#include "database/database_writer.hpp"
#include "database/password_hasher.hpp"
#include "database/profile_writer.hpp"
#include "database/sql.hpp"
#include "task/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv {

// The database side of the server: the handle and the services started with
// it. The server record holds one of these (its worldServices share the
// handles, which are cheap copies).
struct worldDatabase {
  std::atomic<std::uint64_t> queries{0};  // databaseQueries: every statement run
  std::shared_ptr<database> db;
  databaseWriter writer;
  passwordHasher hasher;
  profileWriter profiles;
};

struct openDatabaseOptions {
  // The tree below "migrations/": embeddedFiles().sub("migrations") in the server.
  embeddedFS migrations;
  // The directory of world.sqlite, relative to the working directory.
  std::string dataDir = "data";
  // The source of the new world's clock_started.
  const clock* clk = &systemClock();
  // The free bytes on the disk of a directory (the data directory), asked
  // before a migration that rewrites a whole table.
  std::function<result<std::uint64_t>(const std::string& dir)> freeDiskBytes = {};
};

// The database file's path below `dataDir`.
std::string worldDatabasePath(const std::string& dataDir = "data");

// Opens (creating when missing) and migrates the world database, makes sure
// the world row exists, and starts the writer, the password hasher and the
// profile writer. A second call answers the handle already open and starts
// nothing. On failure nothing is started and `w` keeps no handle.
result<std::shared_ptr<database>> openDatabase(worldDatabase& w, const openDatabaseOptions& options);

// The final stop, after every zone, connection, request and every other
// sender has stopped: the profile writer, the password hasher and the
// database writer (which commits everything still queued), each forgotten;
// then the handle is closed and the close's outcome answered.
error closeDatabase(worldDatabase& w);

}  // namespace qv
