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
#include <fmt/core.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view chatColumns =
    "owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, message";

// One chat history row: a typical small insert.
error insertChatRow(transaction& tx, std::int64_t n) {
  const sqlValue values[] = {
      std::int64_t{1},   "2026-12-13T18:53:06.25Z",     "tell", n, "Sender", std::int64_t{1}, "Recipient",
      std::int64_t{705}, "a message of ordinary length"};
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
//
// It starts from the very file state the writer's cases start from: a fresh
// world whose handle stays open (idle) beside it, so that neither side finds
// a write-ahead log the other has not (the last close of a handle checkpoints
// and deletes it).
class bareProgram {
 public:
  explicit bareProgram(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr,
                 nullptr, nullptr);
    const std::string sql =
        fmt::format("INSERT INTO chat_history ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", chatColumns);
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr);
  }
  ~bareProgram() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  // One transaction of `rows` rows; SQLite's message on failure.
  std::optional<std::string> commit(int rows, std::int64_t& n) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      sqlite3_bind_int64(st_, 1, 1);
      sqlite3_bind_text(st_, 2, "2026-12-13T18:53:06.25Z", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st_, 3, "tell", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st_, 4, n++);
      sqlite3_bind_text(st_, 5, "Sender", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st_, 6, 1);
      sqlite3_bind_text(st_, 7, "Recipient", -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st_, 8, 705);
      sqlite3_bind_text(st_, 9, "a message of ordinary length", -1, SQLITE_TRANSIENT);
      const int rc = sqlite3_step(st_);
      sqlite3_reset(st_);
      if (rc != SQLITE_DONE) return sqlite3_errmsg(db_);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
    return std::nullopt;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

void runBare(benchmark::State& state, int rows) {
  benchWorld w;
  w.writer.stop();
  bareProgram bare(w.path());
  std::int64_t n = 0;
  for (auto _ : state)
    if (auto err = bare.commit(rows, n)) state.SkipWithError(err->c_str());
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

// The flush time of a shared disk drifts by several times within minutes, so
// rates measured seconds apart can differ either way by more than the code
// does. Here each iteration is 16 bare transactions and then the same 16
// writes queued to the writer (one transaction per write, as in the
// pipelined case) and awaited, two files side by side, each block timed
// apart: both see the same disk at nearly the same time.
void runAlternating(benchmark::State& state, int rows) {
  constexpr int block = 16;
  benchWorld bareWorld;
  bareWorld.writer.stop();
  bareProgram bare(bareWorld.path());
  benchWorld ours(1);
  std::int64_t n = 0, m = 0;
  double bareSeconds = 0, writerSeconds = 0;
  using steady = std::chrono::steady_clock;
  std::vector<reply<error>> replies;
  for (auto _ : state) {
    const auto t0 = steady::now();
    for (int i = 0; i < block; ++i)
      if (auto err = bare.commit(rows, n)) state.SkipWithError(err->c_str());
    const auto t1 = steady::now();
    replies.clear();
    for (int i = 0; i < block; ++i, m += rows) replies.push_back(ours.writer.submit(chatWrite(rows, m)));
    for (auto& r : replies)
      if (auto err = r.get()) state.SkipWithError(err.message().c_str());
    const auto t2 = steady::now();
    bareSeconds += std::chrono::duration<double>(t1 - t0).count();
    writerSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double k = double(state.iterations()) * block;
  state.counters["bare/s"] = k / bareSeconds;
  state.counters["writer/s"] = k / writerSeconds;
  state.counters["ratio"] = bareSeconds / writerSeconds;
}

// One row per write, one transaction per write: the writer against the bare loop.
void BM_BareOneRowWrites(benchmark::State& state) { runBare(state, 1); }
BENCHMARK(BM_BareOneRowWrites)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_OneRowWritesOnePerTransaction(benchmark::State& state) { runPipelined(state, 1, 1); }
BENCHMARK(BM_OneRowWritesOnePerTransaction)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_OneRowAlternating(benchmark::State& state) { runAlternating(state, 1); }
BENCHMARK(BM_OneRowAlternating)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(6);
// The same queue, grouped as the server runs it.
void BM_OneRowWritesGrouped(benchmark::State& state) { runPipelined(state, 1, databaseWriter::groupLimit); }
BENCHMARK(BM_OneRowWritesGrouped)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_BareHundredRowBatches(benchmark::State& state) { runBare(state, 100); }
BENCHMARK(BM_BareHundredRowBatches)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_HundredRowBatchesOnePerTransaction(benchmark::State& state) { runPipelined(state, 100, 1); }
BENCHMARK(BM_HundredRowBatchesOnePerTransaction)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);
void BM_HundredRowAlternating(benchmark::State& state) { runAlternating(state, 100); }
BENCHMARK(BM_HundredRowAlternating)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(6);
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
// as zones and world operations do. The senders live for the whole benchmark,
// like the server's tasks (starting threads would otherwise be measured); one
// iteration lasts until 1,024 more writes have been answered.
void runSenders(benchmark::State& state, std::size_t group) {
  constexpr int senders = 64, perIteration = 1024;
  benchWorld w(group);
  std::atomic<std::int64_t> n{0}, answered{0};
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < senders; ++t)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        databaseWriteFn write([row = n++](transaction& tx) { return insertChatRow(tx, row); });
        if (w.writer.commit(write)) failed = true;
        answered.fetch_add(1);
        answered.notify_one();
      }
    });
  std::int64_t target = answered.load();
  for (auto _ : state) {
    target += perIteration;
    for (auto seen = answered.load(); seen < target; seen = answered.load()) answered.wait(seen);
  }
  stop = true;
  threads.clear();
  if (failed) state.SkipWithError("a sender's write failed");
  state.counters["writes/s"] =
      benchmark::Counter(double(state.iterations()) * perIteration, benchmark::Counter::kIsRate);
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
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && means.contains(name)) continue;
      if (r.run_type == Run::RT_Aggregate) means.insert(name);
      for (const auto& [counter, v] : r.counters) values[name][counter] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double value(const std::string& name, const std::string& counter) const {
    const auto b = values.find(name);
    if (b == values.end()) return 0;
    const auto c = b->second.find(counter);
    return c == b->second.end() ? 0 : c->second;
  }
  std::map<std::string, std::map<std::string, double>> values;  // by function name, then counter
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
  const auto rate = [&](const std::string& name) { return reporter.value(name, "writes/s"); };
  const auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    const double x = rate(a), y = rate(b);
    if (x > 0 && y > 0) fmt::print("{:<58} {:>10.0f} / {:>10.0f} writes/s = {:6.2f}\n", what, x, y, x / y);
  };
  fmt::print("\nRatios (same run):\n");
  for (const auto& [what, name] :
       {std::pair{"one-row writes, writer vs bare, alternating blocks", "BM_OneRowAlternating"},
        std::pair{"100-row batches, writer vs bare, alternating blocks", "BM_HundredRowAlternating"}}) {
    const double x = reporter.value(name, "writer/s"), y = reporter.value(name, "bare/s");
    if (x > 0 && y > 0) fmt::print("{:<58} {:>10.0f} / {:>10.0f} writes/s = {:6.2f}\n", what, x, y, x / y);
  }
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
