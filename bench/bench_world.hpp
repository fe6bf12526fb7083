#pragma once
// A fresh world database in a temporary directory, opened as the server opens
// it, for the benchmarks that write through the database writer; the bare
// writer ceiling they print beside their figures, and their count flags.
#include "database/database.hpp"
#include "database/database_writer.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// Reads "--name count" pairs into the counts named; other words are passed over.
inline void readCountFlags(int argc, char** argv, std::initializer_list<std::pair<std::string_view, int*>> flags) {
  for (int i = 1; i + 1 < argc; i += 2)
    for (const auto& [name, count] : flags)
      if (argv[i] == name) *count = std::atoi(argv[i + 1]);
}

// The writer's bare ceiling: `rows` one-row writes committed one after the
// other, each waited for. Answers the rows per second.
inline result<double> oneRowCommitRate(const databaseWriter& writer, int rows) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    databaseWriteFn write([i](transaction& tx) {
      auto n = tx.execCount("UPDATE world SET last_item_id=max(last_item_id, ?) WHERE id=1", i);
      return n ? error{} : n.error();
    });
    if (error err = writer.commit(write)) return fail(err);
  }
  return rows / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qv
