// Team changes through the directory of teams: 1,000 stored teams of two,
// each changing its loot order at the same time (every change rewrites the
// team row and its roster and raises the world's team revision), beside the
// same number of bare database-writer transactions running the same
// statements on the same rows, in the same run. Prints both rates, their
// ratio and the load average.
//
//   bench_team_directory [--teams 1000] [--rounds 5]
#include "database/team_rows.hpp"
#include "teams/team_directory.hpp"

#include "bench_world.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

namespace qv {
namespace {

using benchClock = std::chrono::steady_clock;

// Stores `teams` teams of two (players 2n+1 and 2n+2) and answers them by id.
std::map<std::uint32_t, teamRef> seedTeams(database& db, int teams) {
  std::map<std::uint32_t, teamRef> out;
  auto tx = db.begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  for (int n = 0; n < teams; ++n) {
    const std::uint32_t a = static_cast<std::uint32_t>(2 * n + 1), b = a + 1, id = static_cast<std::uint32_t>(n + 1);
    for (std::uint32_t p : {a, b}) {
      if (tx->exec("INSERT INTO characters (id, name) VALUES (?, ?)", p, fmt::format("bench{}", p)) ||
          tx->exec("INSERT INTO players (id) VALUES (?)", p))
        throw std::runtime_error("seeding players failed");
    }
    if (tx->exec("INSERT INTO teams (id, revision, leader_id, loot_order) VALUES (?, 0, ?, 0)", id, a) ||
        tx->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, 0), (?, ?, 1)", a, id, b, id))
      throw std::runtime_error("seeding teams failed");
    out[id] = std::make_shared<const playerTeam>(playerTeam{id, 0, a, 0, {a, b}});
  }
  if (error err = tx->commit()) throw std::runtime_error(err.message());
  return out;
}

// The same statements as a stored loot order change, without the directory.
class bareTeamChange final : public databaseWrite {
 public:
  bareTeamChange(std::uint32_t team, std::uint32_t a, std::uint32_t b, std::uint32_t order)
      : team_(team), a_(a), b_(b), order_(order) {}
  error persist(transaction& tx) override {
    auto stored = storedTeamRevision(tx, team_);
    if (!stored) return stored.error();
    auto revision = raiseTeamRevision(tx);
    if (!revision) return revision.error();
    if (error err = updateTeamRow(tx, team_, a_, order_, *revision)) return err;
    auto deleted = deleteTeamRoster(tx, team_);
    if (!deleted) return deleted.error();
    for (auto [player, position] : {std::pair{a_, 0u}, std::pair{b_, 1u}}) {
      auto inserted = insertTeamMember(tx, player, team_, position);
      if (!inserted) return inserted.error();
    }
    return {};
  }

 private:
  std::uint32_t team_, a_, b_, order_;
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int run(int argc, char** argv) {
  int teams = 1000, rounds = 5;
  readCountFlags(argc, argv, {{"--teams", &teams}, {"--rounds", &rounds}});
  benchWorld w;
  const auto loaded = seedTeams(*w.world.db, teams);
  const std::size_t changes = static_cast<std::size_t>(teams) * static_cast<std::size_t>(rounds);

  // Through the directory: every team's change is handed over at once, then
  // all answers are collected, round after round.
  auto directory = newTeamDirectory(w.writer, loaded);
  const auto directoryStart = benchClock::now();
  for (int r = 0; r < rounds; ++r) {
    std::vector<reply<teamResult>> answers;
    answers.reserve(loaded.size());
    for (const auto& [id, team] : loaded) {
      teamOperation op;
      op.command = {id, team->leader, teamLootOrderAction, 0, static_cast<std::uint32_t>(r % 2 == 0 ? 1 : 2)};
      answers.push_back(op.done);
      if (directory->requests->send(teamDirectory::event(std::move(op)))) throw std::runtime_error("directory closed");
    }
    for (auto& answer : answers) {
      const teamResult result = answer.get();
      if (!result.committed() || result.write->previous == result.write->updated)
        throw std::runtime_error("a change was not stored: " + result.err.message());
    }
  }
  const double directorySeconds = std::chrono::duration<double>(benchClock::now() - directoryStart).count();
  stopTeamDirectory(*directory);

  // Bare: the same number of transactions of the same rows, all submitted at once per round.
  const auto bareStart = benchClock::now();
  for (int r = 0; r < rounds; ++r) {
    std::vector<reply<error>> answers;
    answers.reserve(loaded.size());
    for (const auto& [id, team] : loaded)
      answers.push_back(w.writer.submit(std::make_shared<bareTeamChange>(
          id, team->members[0], team->members[1], static_cast<std::uint32_t>(r % 2 == 0 ? 2 : 1))));
    for (auto& answer : answers)
      if (error err = answer.get()) throw std::runtime_error(err.message());
  }
  const double bareSeconds = std::chrono::duration<double>(benchClock::now() - bareStart).count();

  const double directoryRate = static_cast<double>(changes) / directorySeconds;
  const double bareRate = static_cast<double>(changes) / bareSeconds;
  std::printf("teams %d, rounds %d, changes %zu\n", teams, rounds, changes);
  std::printf("directory: %.0f changes/s (%.3f s)\n", directoryRate, directorySeconds);
  std::printf("bare writer: %.0f transactions/s (%.3f s)\n", bareRate, bareSeconds);
  std::printf("ratio directory/bare: %.2f\n", directoryRate / bareRate);
  std::printf("load average: %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  try {
    return qv::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
