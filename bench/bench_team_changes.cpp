// The actor zone's stall for one team change with members in three zones: in
// the world of zone_stall.hpp (20 awake zones, 1,000 stored players) players
// 1, 2 and 3 (the zones of 4001, 4002 and 4003) form a stored team led by 1.
// Each round the leader's zone runs `changeTeam` for a new loot order (a real
// stored change: the team row, its roster and the world's revision), tells
// chat, updates its member and queues the change for the two other zones.
// Reported: the time the actor's zone was held per change, beside one bare
// writer transaction of the same rows (the same planned change committed
// straight through the writer, no directory, no zones), from the same run.
//
//   bench_team_changes [--changes 200]
#include "zone_stall.hpp"

#include "team_rules/team_changes.hpp"
#include "teams/teams.hpp"

#include <algorithm>

namespace qv {
namespace {

constexpr std::uint32_t leader = 1, teamID = 1;

void run(int changes) {
  stallWorld w;
  stallMust(w.db.world.db->exec("INSERT INTO teams (id, revision, leader_id, loot_order) VALUES (1, 1, 1, 0)"), "team");
  for (const std::uint32_t member : {1u, 2u, 3u})
    stallMust(w.db.world.db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, 1, ?)", member,
                                  member - 1),
              "member");
  stallMust(w.db.world.db->exec("UPDATE world SET team_revision=1 WHERE id=1"), "revision");
  const auto team = std::make_shared<const playerTeam>(
      playerTeam{.id = teamID, .revision = 1, .leader = leader, .lootOrder = 0, .members = {1, 2, 3}});
  for (const std::uint32_t member : team->members) {
    character& c = *w.parts.at(w.zonePlayfield(member))->characters.at(member);
    c.team = team;
    c.teamRevision = 1;
  }
  w.start();

  std::vector<double> stall;
  for (int i = 0; i < changes; ++i) {
    w.onZone(w.zonePlayfield(leader), [&](server& zone) {
      const auto t0 = std::chrono::steady_clock::now();
      combatOutbox outbox;
      auto write = changeTeam(
          zone, teamCommand{teamID, leader, teamLootOrderAction, 0, static_cast<std::uint32_t>(1 + i % 2)}, outbox);
      sendCombatUpdates(zone, outbox);
      stall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!write) return write.error();
      return *write ? error{} : error("the team change did not happen");
    });
  }
  const std::string stallLoad = stallLoadAverage();

  // The same rows, bare: the planned change committed through the writer.
  teamRef current;
  w.onZone(w.zonePlayfield(leader), [&](server& zone) {
    current = zone.characters.at(leader)->team;
    return error{};
  });
  std::vector<double> bare;
  for (int i = 0; i < changes; ++i) {
    auto write =
        prepare(teamCommand{teamID, leader, teamLootOrderAction, 0, current->lootOrder == 1 ? 2u : 1u}, current);
    if (!write) stallMust(error("the bare change was refused"), "bare");
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(w.db.writer.commit(*write), "bare commit");
    bare.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!write->applied) stallMust(error("the bare change was not applied"), "bare");
    current = write->updated;
  }
  const std::string bareLoad = stallLoadAverage();
  w.rt->stop();

  fmt::print("world: {} zones, {} players; a team of 3 in the zones of 4001, 4002 and 4003\n", stallZoneCount,
             stallPlayerCount);
  fmt::print("one team change, actor's zone held: median {:.1f} us, p99 {:.1f} us, max {:.1f} us over {} (load {})\n",
             stallPercentile(stall, 0.5), stallPercentile(stall, 0.99), stallPercentile(stall, 1.0), stall.size(),
             stallLoad);
  fmt::print("one bare writer transaction of the same rows: median {:.1f} us, p99 {:.1f} us over {} (load {})\n",
             stallPercentile(bare, 0.5), stallPercentile(bare, 0.99), bare.size(), bareLoad);
  fmt::print("ratio change / bare (medians): {:.2f}, (p99): {:.2f}\n",
             stallPercentile(stall, 0.5) / stallPercentile(bare, 0.5),
             stallPercentile(stall, 0.99) / stallPercentile(bare, 0.99));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int changes = 200;
  qv::readCountFlags(argc, argv, {{"--changes", &changes}});
  qv::run(std::max(2, changes));
}
