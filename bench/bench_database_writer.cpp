// Sustained rates of the database writer on a real world database file with
// the server's settings (WAL, synchronous FULL), each beside a bare program
// doing the same SQLite work in the same run (the C API, one statement
// prepared once, the same transactions), and the time of one password
// derivation. At the end the ratios are printed.
//
// The disk's flush time varies from run to run; for figures to compare, run
// with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// (the ratios then use the means).
//
// The database lives in a fresh directory under $TMPDIR (or /tmp); point
// TMPDIR at the disk the server will use to measure that disk.
#include "database/database.hpp"
#include "database/database_writer.hpp"
#include "database/password_hasher.hpp"

#include "bench_world.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;


constexpr std::string_view chatColumns =
    "owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, message";

// One chat history row: a typical small insert.
error insertChatRow(transaction& tx, std::int64_t n) {
  const sqlValue values[] = {std::int64_t{1}, "2026-12-13T18:53:06.25Z", "tell", n, "Sender", std::int64_t{1},
                             "Recipient", std::int64_t{705}, "a message of ordinary length"};
  return insertRow(tx, "chat_history", chatColumns, values);
}

std::shared_ptr<databaseWrite> chatWrite(int rows, std::int64_t first) {
  return std::make_shared<databaseWriteFn>([rows, first](transaction& tx) {
    for (int i = 0; i < rows; ++i)
      if (auto err = insertChatRow(tx, first + i)) return err;
    return error();
  });
}

// Keeps the queue full: submits without waiting and collects outcomes as the
// oldest complete, so the figure is the writer's own rate.
void runPipelined(benchmark::State& state, int rowsPerWrite, std::size_t group) {
  benchWorld w(group);
  std::deque<reply<error>> inFlight;
  std::int64_t n = 0;
  auto collect = [&] {
    if (auto err = inFlight.front().get()) state.SkipWithError(err.message().c_str());
    inFlight.pop_front();
  };
  for (auto _ : state) {
    auto write = chatWrite(rowsPerWrite, n);
    n += rowsPerWrite;
    for (;;) {
      if (auto r = w.writer.trySubmit(write)) {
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

// The bare program: the C API on the same file and settings, the insert
// prepared once, `rows` rows per transaction.
void runBare(benchmark::State& state, int rows) {
  benchWorld w;
  // Only the bare program's connection stays open.
  w.writer.stop();
  (void)closeDatabase(w.world);
  sqlite3* db = nullptr;
  sqlite3_open_v2(w.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr, nullptr,
               nullptr);
  const std::string sql = fmt::format("INSERT INTO chat_history ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", chatColumns);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      sqlite3_bind_int64(st, 1, 1);
      sqlite3_bind_text(st, 2, "2026-12-13T18:53:06.25Z", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, "tell", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 4, n++);
      sqlite3_bind_text(st, 5, "Sender", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 6, 1);
      sqlite3_bind_text(st, 7, "Recipient", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 8, 705);
      sqlite3_bind_text(st, 9, "a message of ordinary length", -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

// One row per write, one transaction per write: the writer against the bare loop.
void BM_BareOneRowWrites(benchmark::State& state) { runBare(state, 1); }
BENCHMARK(BM_BareOneRowWrites)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_OneRowWritesOnePerTransaction(benchmark::State& state) { runPipelined(state, 1, 1); }
BENCHMARK(BM_OneRowWritesOnePerTransaction)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
// The same queue, grouped as the server runs it.
void BM_OneRowWritesGrouped(benchmark::State& state) { runPipelined(state, 1, databaseWriter::groupLimit); }
BENCHMARK(BM_OneRowWritesGrouped)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_BareHundredRowBatches(benchmark::State& state) { runBare(state, 100); }
BENCHMARK(BM_BareHundredRowBatches)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_HundredRowBatchesOnePerTransaction(benchmark::State& state) { runPipelined(state, 100, 1); }
BENCHMARK(BM_HundredRowBatchesOnePerTransaction)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_HundredRowBatchesGrouped(benchmark::State& state) { runPipelined(state, 100, databaseWriter::groupLimit); }
BENCHMARK(BM_HundredRowBatchesGrouped)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// One blocking commit at a time: what a single waiting sender sees.
void BM_OneRowCommitLatency(benchmark::State& state) {
  benchWorld w;
  std::int64_t n = 0;
  for (auto _ : state) {
    databaseWriteFn write([&](transaction& tx) { return insertChatRow(tx, n); });
    if (auto err = w.writer.commit(write)) state.SkipWithError(err.message().c_str());
    ++n;
  }
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneRowCommitLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// 64 senders, each committing one-row writes one after the other (blocking),
// as zones and world operations do. One iteration: 16 writes of each sender.
void runSenders(benchmark::State& state, std::size_t group) {
  constexpr int senders = 64, perSender = 16;
  benchWorld w(group);
  std::atomic<std::int64_t> n{0};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < senders; ++t)
      threads.emplace_back([&] {
        for (int k = 0; k < perSender; ++k) {
          databaseWriteFn write([row = n++](transaction& tx) { return insertChatRow(tx, row); });
          if (auto err = w.writer.commit(write)) state.SkipWithError(err.message().c_str());
        }
      });
  }
  state.counters["writes/s"] =
      benchmark::Counter(double(state.iterations()) * senders * perSender, benchmark::Counter::kIsRate);
}
void BM_SixtyFourSendersOnePerTransaction(benchmark::State& state) { runSenders(state, 1); }
BENCHMARK(BM_SixtyFourSendersOnePerTransaction)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
void BM_SixtyFourSendersGrouped(benchmark::State& state) { runSenders(state, databaseWriter::groupLimit); }
BENCHMARK(BM_SixtyFourSendersGrouped)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_PasswordDerivation(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(16, 7);
  for (auto _ : state) {
    auto key = derivePasswordKey("correct horse battery staple", salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PasswordDerivation)->Unit(benchmark::kMillisecond);

// The console report, keeping each benchmark's writes/s for the ratios.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the mean of each benchmark's runs is kept.
    for (const Run& r : runs) {
      const auto it = r.counters.find("writes/s");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && means.contains(name)) continue;
      if (r.run_type == Run::RT_Aggregate) means.insert(name);
      rates[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;  // by function name
  std::set<std::string> means;
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto rate = [&](const std::string& name) {
    const auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    const double x = rate(a), y = rate(b);
    if (x > 0 && y > 0) fmt::print("{:<58} {:>10.0f} / {:>10.0f} writes/s = {:6.2f}\n", what, x, y, x / y);
  };
  fmt::print("\nRatios (same run):\n");
  ratio("one-row writes, writer one per transaction vs bare", "BM_OneRowWritesOnePerTransaction",
        "BM_BareOneRowWrites");
  ratio("one-row writes, writer grouped vs bare", "BM_OneRowWritesGrouped", "BM_BareOneRowWrites");
  ratio("one-row blocking commit vs bare", "BM_OneRowCommitLatency", "BM_BareOneRowWrites");
  ratio("100-row batches, writer one per transaction vs bare", "BM_HundredRowBatchesOnePerTransaction",
        "BM_BareHundredRowBatches");
  ratio("100-row batches, writer grouped vs bare", "BM_HundredRowBatchesGrouped", "BM_BareHundredRowBatches");
  ratio("64 senders, grouped vs one per transaction", "BM_SixtyFourSendersGrouped",
        "BM_SixtyFourSendersOnePerTransaction");
  ratio("64 senders, grouped vs bare one per transaction", "BM_SixtyFourSendersGrouped", "BM_BareOneRowWrites");
  return 0;
}
