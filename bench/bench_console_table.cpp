// The console's table engine: one 1,000-row page of a 100,000-row table
// (filter, numeric sort, page, render) beside writing the same 1,000 rows'
// escaped markup bare, in the same run.
#include "console/admin_table.hpp"
#include "console/html_writer.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::string_view, 4> benchHeaders = {"ID", "Name", "Level", "Actions"};

std::vector<qv::adminTableRow> benchRows() {
  std::vector<qv::adminTableRow> rows;
  rows.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    qv::adminTableRow r;
    const std::string id = std::to_string(i + 1);
    const std::string name = "Player<" + std::to_string((i * 7919) % 100000) + ">&'";
    const std::string level = std::to_string((i * 31) % 220 + 1);
    qv::htmlWriter w(r.markup);
    w.print("<tr><td>{}</td><td>{}</td><td>{}</td><td><a href='admin/players/{}'>Open</a></td></tr>", id, name, level,
            id);
    r.values = {id, name, level, ""};
    rows.push_back(std::move(r));
  }
  return rows;
}

const std::vector<qv::adminTableRow>& sharedRows() {
  static const std::vector<qv::adminTableRow> rows = benchRows();
  return rows;
}

// The engine: a filter every row matches, a numeric sort, page 50 of 100.
void BM_TablePage(benchmark::State& state) {
  const auto& rows = sharedRows();
  qv::pageRequest req;
  req.method = "GET";
  req.target = "/admin/players?q=player&sort=Level&dir=desc&page=50";
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A page builds its rows and hands them over; the copy is not the engine's.
    state.PauseTiming();
    std::vector<qv::adminTableRow> mine = rows;
    state.ResumeTiming();
    std::string out;
    qv::htmlWriter w(out);
    qv::adminTable(w, req, benchHeaders, std::move(mine));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TablePage)->Unit(benchmark::kMillisecond);

// The bare baseline: the same 1,000 rows' markup escaped and written.
void BM_BareRows(benchmark::State& state) {
  const auto& rows = sharedRows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    qv::htmlWriter w(out);
    for (std::size_t i = 49000; i < 50000; ++i) {
      const auto& v = rows[i].values;
      w.print("<tr><td>{}</td><td>{}</td><td>{}</td><td><a href='admin/players/{}'>Open</a></td></tr>", v[0], v[1],
              v[2], v[0]);
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
