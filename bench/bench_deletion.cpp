// The world's stall for one player's deletion: in the world of zone_stall.hpp
// (20 awake zones, 1,000 stored players), each deletion parks every zone,
// loads the plan, lets every zone prepare, commits (on the chat task) and
// releases. Reported: the time the zones were held (first park to the end of
// the release) per deletion of a player without a team, and per deletion of
// the leader of a team of three that 100 players list as a buddy and that
// 10,000 history lines name, beside the time of one 250 ms step of one of
// those zones (50 players) and one bare one-row commit in the same run.
//
//   bench_deletion [--deletions 50] [--team-deletions 20] [--steps 200]
#include "zone_stall.hpp"

#include "teams/teams.hpp"

#include <algorithm>

namespace qv {
namespace {

constexpr std::uint32_t deletionBenchBuddies = 100, deletionBenchHistory = 10'000;

// The leaders of the team deletions: players 2, 2 + step, ... (never one of
// the no-team deletions, which take 1, 1 + step, ...); each leads itself and
// the next two players, is listed by the 100 players after those, and is
// named by 10,000 history lines (owner, sender or recipient in turn).
std::vector<std::uint32_t> seedTeamLeaders(stallWorld& w, int count) {
  const std::uint32_t step = stallPlayerCount / static_cast<std::uint32_t>(count);
  std::vector<std::uint32_t> leaders;
  auto tx = w.db.world.db->begin();
  stallMust(tx ? error{} : tx.error(), "begin");
  for (int i = 0; i < count; ++i) {
    const std::uint32_t leader = 2 + static_cast<std::uint32_t>(i) * step;
    leaders.push_back(leader);
    const auto team = std::make_shared<playerTeam>();
    team->id = static_cast<std::uint32_t>(i) + 1;
    team->revision = 1;
    team->leader = leader;
    team->members = {leader, leader + 1, leader + 2};
    stallMust(tx->exec("INSERT INTO teams (id, revision, leader_id) VALUES (?, 1, ?)", team->id, leader), "team");
    for (std::size_t m = 0; m < team->members.size(); ++m) {
      stallMust(tx->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, ?)", team->members[m],
                         team->id, static_cast<std::int64_t>(m)),
                "member");
      const std::uint32_t id = team->members[m];
      character& c = *w.parts.at(w.zonePlayfield(id))->characters.at(id);
      c.team = team;
      c.teamRevision = 1;
    }
    for (std::uint32_t k = 0; k < deletionBenchBuddies; ++k) {
      const std::uint32_t other = (leader + 2 + k) % stallPlayerCount + 1;
      stallMust(
          tx->exec("INSERT OR IGNORE INTO buddies (player_id, buddy_id, metadata) VALUES (?, ?, X'01')", other, leader),
          "buddy");
    }
    for (std::uint32_t k = 0; k < deletionBenchHistory; ++k) {
      const std::uint32_t other = (leader + 2 + k % deletionBenchBuddies) % stallPlayerCount + 1;
      const std::uint32_t owner = k % 3 == 0 ? leader : other;
      const std::uint32_t sender = k % 3 == 1 ? leader : other;
      const std::uint32_t recipient = k % 3 == 2 || owner == other ? leader : other;
      stallMust(tx->exec("INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient,"
                         " playfield, message) VALUES (?, '2026-01-01T00:00:00Z', 'Tell', ?, 's', ?, 'r', 4000, ?)",
                         owner, sender, recipient, fmt::format("line {}", k)),
                "history");
    }
  }
  stallMust(tx->exec("UPDATE world SET team_revision = 1 WHERE id = 1"), "revision");
  stallMust(tx->commit(), "commit");
  return leaders;
}

stallTimes teamDeletionStalls(stallWorld& w, const std::vector<std::uint32_t>& leaders) {
  stallTimes out;
  for (const std::uint32_t player : leaders) {
    nanoseconds held{0};
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(
        operate(*w.rt, [&](worldCoordinator& coordinator) { return deletePlayer(*w.rt, coordinator, player, &held); }),
        "team deletion");
    out.whole.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    out.stall.push_back(std::chrono::duration<double, std::micro>(held).count());
  }
  out.load = stallLoadAverage();
  return out;
}

void run(int deletions, int teamDeletions, int steps) {
  stallWorld w;
  const std::vector<std::uint32_t> leaders = seedTeamLeaders(w, teamDeletions);
  w.start();
  const std::vector<double> step = zoneStepTimes(w, steps);
  const std::string stepLoad = stallLoadAverage();
  const std::vector<double> bareCommit = bareCommitTimes(w, deletions);
  const stallTimes deleted = deletionStalls(w, deletions);
  const stallTimes teamDeleted = teamDeletionStalls(w, leaders);
  w.rt->stop();

  printStallWorld(step, stepLoad, steps);
  printStall("deletion", deleted, step);
  printStall("team leader's deletion (100 buddies, 10,000 history lines)", teamDeleted, step);
  fmt::print("ratio team leader's / no-team deletion stall (medians): {:.2f}\n",
             stallPercentile(teamDeleted.stall, 0.5) / stallPercentile(deleted.stall, 0.5));
  fmt::print("one bare one-row commit through the same writer: median {:.1f} us\n", stallPercentile(bareCommit, 0.5));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int deletions = 50, teamDeletions = 20, steps = 200;
  qv::readCountFlags(argc, argv,
                     {{"--deletions", &deletions}, {"--team-deletions", &teamDeletions}, {"--steps", &steps}});
  qv::run(std::max(1, deletions), std::clamp(teamDeletions, 1, 100), std::max(1, steps));
}
