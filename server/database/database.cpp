#include "database/database.hpp"

#include "database/player_ids.hpp"

#include "database/database_migrations.hpp"
#include "database/value_forms.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {
namespace {

// mkdir -p with mode 0700 for every directory it creates.
error makeDataDir(const std::string& dir) {
  std::string path;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    const std::size_t slash = dir.find('/', pos);
    const std::size_t end = slash == std::string::npos ? dir.size() : slash;
    path = dir.substr(0, end);
    pos = end + 1;
    if (path.empty()) continue;  // a leading slash
    if (::mkdir(path.c_str(), 0700) != 0) {
      const int e = errno;
      struct stat st {};
      if (e != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return errorf("mkdir {}: {}", path, std::strerror(e == EEXIST ? ENOTDIR : e));
    }
    if (slash == std::string::npos) break;
  }
  return {};
}

// Creates the file with mode 0600 when missing, so that SQLite never makes it
// with a wider mode.
error touchDatabaseFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  if (::close(fd) != 0) return errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

std::string worldDatabasePath(const std::string& dataDir) { return dataDir + "/world.sqlite"; }

result<std::shared_ptr<database>> openDatabase(worldDatabase& w, const openDatabaseOptions& options) {
  if (w.db) return w.db;
  const std::string path = worldDatabasePath(options.dataDir);
  if (auto err = makeDataDir(options.dataDir)) return fail(err);
  if (auto err = touchDatabaseFile(path)) return fail(err);

  auto opened = database::open({.path = path, .queries = &w.queries, .busyTimeoutMS = 5000});
  if (!opened) return fail(opened.error());
  std::shared_ptr<database> db = *opened;
  auto closing = [&](error err) {
    (void)db->close();
    return fail(err);
  };

  {
    auto tx = db->begin();
    if (!tx) return closing(tx.error());
    const auto freeBytes = [&]() -> result<std::uint64_t> {
      return options.freeDiskBytes ? options.freeDiskBytes(options.dataDir) : freeDiskBytes(options.dataDir);
    };
    if (auto err = migrateWorld(*tx, options.migrations, freeBytes)) return closing(err);
    // No launch is pending at a start: what the last run reserved comes back.
    if (auto err = returnUnusedPlayerIDReservations(*tx)) return closing(err);
    // An existing world keeps its start time.
    if (auto err = tx->exec("INSERT INTO world (id, clock_started) VALUES (1, ?) ON CONFLICT(id) DO NOTHING",
                            formatRFC3339(options.clk->wallNow())))
      return closing(err);
    if (auto err = tx->commit()) return closing(err);
  }
  if (::chmod(path.c_str(), 0600) != 0) return closing(errorf("chmod {}: {}", path, std::strerror(errno)));

  w.db = db;
  w.writer = databaseWriter::start(db);
  // Room for every request of a flood from several hundred addresses (two
  // each), so that the order of service, not a full queue, decides.
  w.hasher = passwordHasher::start({.total = 1024});
  w.profiles = profileWriter::start();
  return db;
}

error closeDatabase(worldDatabase& w) {
  w.profiles.stop();
  w.profiles = profileWriter();
  w.hasher.stop();
  w.hasher = passwordHasher();
  w.writer.stop();
  w.writer = databaseWriter();
  if (!w.db) return {};
  return w.db->close();
}

}  // namespace qv
