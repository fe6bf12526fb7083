// Sustained rates of the database writer (one-row writes, 100-row batches) on
// a real world database file with the server's settings (WAL, synchronous
// FULL), and the time of one password derivation.
//
// The database lives in a fresh directory under $TMPDIR (or /tmp); point
// TMPDIR at the disk the server will use to measure that disk.
#include "database/database.hpp"
#include "database/database_writer.hpp"
#include "database/password_hasher.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;

struct benchWorld {
  fs::path dir;
  worldDatabase world;

  benchWorld() {
    dir = fs::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    if (auto db = openDatabase(world, o); !db) throw std::runtime_error(db.error().message());
  }
  ~benchWorld() {
    (void)closeDatabase(world);
    fs::remove_all(dir);
  }
};

// One chat history row: a typical small insert.
error insertChatRow(transaction& tx, std::int64_t n) {
  static const std::string_view cols = "owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, message";
  const sqlValue values[] = {std::int64_t{1}, "2026-12-13T18:53:06.25Z", "tell", n, "Sender", std::int64_t{1},
                             "Recipient", std::int64_t{705}, "a message of ordinary length"};
  return insertRow(tx, "chat_history", cols, values);
}

// Keeps the queue full: submits without waiting and collects outcomes as the
// oldest complete, so the figure is the writer's own rate.
void runPipelined(benchmark::State& state, int rowsPerWrite) {
  benchWorld w;
  std::deque<reply<error>> inFlight;
  std::int64_t n = 0;
  auto collect = [&] {
    if (auto err = inFlight.front().get()) state.SkipWithError(err.message().c_str());
    inFlight.pop_front();
  };
  for (auto _ : state) {
    auto write = std::make_shared<databaseWriteFn>([rowsPerWrite, first = n](transaction& tx) {
      for (int i = 0; i < rowsPerWrite; ++i)
        if (auto err = insertChatRow(tx, first + i)) return err;
      return error();
    });
    n += rowsPerWrite;
    for (;;) {
      if (auto r = w.world.writer.trySubmit(write)) {
        inFlight.push_back(*r);
        break;
      }
      collect();
    }
  }
  while (!inFlight.empty()) collect();
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void BM_OneRowWrites(benchmark::State& state) { runPipelined(state, 1); }
BENCHMARK(BM_OneRowWrites)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_HundredRowBatches(benchmark::State& state) { runPipelined(state, 100); }
BENCHMARK(BM_HundredRowBatches)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// One blocking commit at a time: what a single waiting sender sees.
void BM_OneRowCommitLatency(benchmark::State& state) {
  benchWorld w;
  std::int64_t n = 0;
  for (auto _ : state) {
    databaseWriteFn write([&](transaction& tx) { return insertChatRow(tx, n); });
    if (auto err = w.world.writer.commit(write)) state.SkipWithError(err.message().c_str());
    ++n;
  }
}
BENCHMARK(BM_OneRowCommitLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_PasswordDerivation(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(16, 7);
  for (auto _ : state) {
    auto key = derivePasswordKey("correct horse battery staple", salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PasswordDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
