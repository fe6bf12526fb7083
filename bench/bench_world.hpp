#pragma once
// A fresh world database in a temporary directory, opened as the server opens
// it, for the benchmarks that write through the database writer.
#include "database/database.hpp"
#include "database/database_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv {

namespace fs = std::filesystem;

// The world's writer, or one that groups at most `group` writes per commit.
struct benchWorld {
  fs::path dir;
  worldDatabase world;
  databaseWriter writer;  // the world's writer, or one with another group size

  explicit benchWorld(std::size_t group = databaseWriter::groupLimit) {
    static std::atomic<int> runs{0};
    dir = fs::temp_directory_path() / fmt::format("qv-bench-{}-{}", ::getpid(), runs++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    if (auto db = openDatabase(world, o); !db) throw std::runtime_error(db.error().message());
    writer = world.writer;
    if (group != databaseWriter::groupLimit) writer = databaseWriter::start(world.db, group);
  }
  ~benchWorld() {
    writer.stop();
    (void)closeDatabase(world);
    fs::remove_all(dir);
  }
  std::string path() const { return worldDatabasePath((dir / "data").string()); }
};

}  // namespace qv
