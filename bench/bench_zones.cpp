// Zone tasks at rest and at work.
//
// 1. Sleeping zones: 1,000 zone tasks of playfields with population
//    definitions are created, woken once (each stores its population row),
//    left unoccupied for 301 s of a manual clock and so hibernated. Reported:
//    the resident memory per sleeping zone (the process's growth over the
//    1,000, task stacks included) and the CPU the process uses while they
//    sleep for 10 s of real time.
// 2. One awake zone holding 1,000 NPCs spawned from the shipped content's
//    populations (repeated with fresh ids until there are 1,000): the time of
//    its 250 ms step and of its 1 s checkpoint preparation (with a player
//    standing among the NPCs), beside the 250 ms budget.
//
//   bench_zones [--zones 1000] [--npcs 1000] [--steps 200]
#include "../tests/support/ready_client.hpp"
#include "bench_world.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "world/npc_population.hpp"
#include "world/npc_state.hpp"
#include "world/npc_restore.hpp"
#include "world/simulation_checkpoint.hpp"
#include "simulation/zone_checkpoint.hpp"
#include "simulation/zone_population.hpp"
#include "world/zone_fn.hpp"
#include "simulation/zone_loop.hpp"
#include "world/zone_runtime.hpp"

#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// An error that is set ends the whole program with status 1, so code after a call can rely on
// success.
void must(const error& err, const char* what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.message());
    std::exit(1);
  }
}

// Resident set size in bytes, from /proc.
std::size_t residentBytes() {
  // The first two fields of statm are the total and the resident size, both in pages; the total is
  // read only to reach the second.
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// User plus system time over all threads of the process, so the zone tasks' work counts too. The
// summed microsecond parts may pass a million: 1.7 s and 0.6 s give 1 s + 1,300,000 us, which
// chrono adds up to 2.3 s.
std::chrono::microseconds cpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The clock is passed as a bare pointer, so the caller's clock has to outlive every zone built
// from these services.
worldServices servicesOf(const benchWorld& db, const manualClock& clk) {
  worldServices services;
  services.db = db.world.db;
  services.databaseWriter = db.writer;
  services.clock = &clk;
  return services;
}

void sleepingZones(int count) {
  benchWorld db;
  manualClock clk;
  worldServices services = servicesOf(db, clk);
  services.populations = std::make_shared<const npcPopulationTable>();  // playfields without NPCs
  zoneSteps steps;
  addPopulationSteps(steps);

  // Taken after the database and the steps exist, so that their memory is not charged to the
  // zones.
  const std::size_t before = residentBytes();
  std::vector<std::shared_ptr<zoneRuntime>> zones;
  for (int i = 0; i < count; ++i) {
    auto zone = newZone(services, 48600, clk.wallNow(), 0, {});
    zone->playfield = 10'000 + static_cast<std::uint32_t>(i);
    zones.push_back(newZoneRuntime(std::move(zone), steps));
  }
  // With false the request is posted without waiting for its result; syncAll passes true and waits
  // for each zone in turn.
  for (auto& z : zones) must(sendZoneRequest(*z, std::make_shared<zoneActivatePopulation>(), false), "wake");
  auto syncAll = [&] {
    for (auto& z : zones)
      must(sendZoneRequest(*z, std::make_shared<zoneFn>([](server&) { return error{}; }), true), "sync");
  };
  // The clock is moved in two parts, the hibernation delay and then one second more, with a round
  // through all zones after each, so that the tasks run at both times.
  clk.advance(hibernationDelay);
  syncAll();
  clk.advance(1s);
  syncAll();
  int asleep = 0;
  for (auto& z : zones) {
    // Each count runs on the zone's own task and is waited for before the next is sent, so the
    // tasks never add to asleep at the same time.
    must(sendZoneRequest(*z, std::make_shared<zoneFn>([&](server& s) {
           asleep += s.populationLoaded ? 0 : 1;
           return error{};
         }),
                         true),
         "count");
  }
  const std::size_t after = residentBytes();

  // This thread sleeps through the interval, so what the process uses in it is almost wholly the
  // zones' and other background threads' time.
  const auto cpu0 = cpuTime();
  const auto wall0 = steady::now();
  std::this_thread::sleep_for(10s);
  const auto cpu = cpuTime() - cpu0;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - wall0);

  fmt::print("sleeping zones: {} created, {} asleep\n", count, asleep);
  fmt::print("  resident memory: {:.1f} MiB more, {:.1f} KiB per sleeping zone\n", double(after - before) / (1 << 20),
             double(after - before) / 1024.0 / count);
  // Microseconds over 1,000 are milliseconds: 5,000 us in 10,000 ms is 100 * 5 / 10,000 = 0.05 %.
  fmt::print("  CPU while asleep: {} us in {} ms of real time ({:.4f} % of one core)\n", cpu.count(), wall.count(),
             100.0 * double(cpu.count()) / 1000.0 / double(wall.count()));
  // All zones are told to stop before the first is waited for, so they wind down side by side. The
  // waits must end before clk and db, which the zones use, go out of scope.
  for (auto& z : zones) z->stopping.close();
  for (auto& z : zones) z->done.wait();
}

void awakeZone(int npcCount, int steps) {
  benchWorld db;
  manualClock clk;
  worldServices services = servicesOf(db, clk);
  // The empty deleter lets the shared pointer refer to the global stat tables without owning them.
  services.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
  auto table = readPopulations(gameData());
  must(table ? error{} : table.error(), "populations");
  // With no playfields, begin() below would have nothing to point at and the loop that fills npcs
  // would never end.
  if (table->playfields.empty()) must(errorf("the shipped content has no populations"), "populations");

  // The shipped populations, spawned again with fresh ids until there are enough.
  auto zone = newZone(services, 48600, clk.wallNow(), 0, {});
  zone->playfield = table->playfields.begin()->first;
  std::vector<std::shared_ptr<character>> npcs;
  std::uint32_t nextID = firstNPCID;
  while (static_cast<int>(npcs.size()) < npcCount) {
    for (const auto& [playfield, population] : table->playfields) {
      for (auto& npc : spawns(*zone, population)) {
        // Leaves only the innermost loop; the remaining playfields each stop at their first NPC in
        // the same way, so the count is met exactly.
        if (static_cast<int>(npcs.size()) == npcCount) break;
        // The same population may be spawned many times over; numbering on from firstNPCID keeps
        // ids unique, and all NPCs are moved to the one playfield of this zone.
        npc->id = nextID++;
        npc->playfield = zone->playfield;
        npcs.push_back(std::move(npc));
      }
    }
  }
  const auto wake0 = steady::now();
  for (auto& npc : npcs) {
    addNPC(*zone, npc);
    if (npc->motion) zone->mobileNPCs[npc->playfield].push_back(npc);
  }
  itemStore store;
  store.flush = true;
  // Prepare, commit, then apply: the zone takes over the checkpoint's saved state only once the
  // writer has stored it, as must ends the program on a failed commit.
  npcWrite first = prepareNPCWrite(*zone, {}, store);
  must(db.writer.commit(first), "store");
  applyNPCCheckpoint(*zone, first.checkpoint.previous, first.checkpoint.saved, first.checkpoint.removed);
  const auto wake = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - wake0);

  // A ready player among the NPCs, so that some are simulated.
  auto player = std::make_shared<character>();
  player->id = 7;
  player->playfield = zone->playfield;
  player->position = npcs.front()->position;
  zone->characters[7] = player;
  zone->clients[7] = readyClient(7, nullptr, false);

  // With no steps of its own, the runtime adds no game work as the clock moves; the calls timed
  // below do it. The population is marked as loaded because the NPCs were placed by hand.
  zoneSteps noSteps;
  zone->populationLoaded = true;
  auto rt = newZoneRuntime(std::move(zone), noSteps);
  std::vector<double> step, checkpoint;
  std::size_t simulated = 0;
  for (int i = 0; i < steps; ++i) {
    // The previous request has been waited for, so the clock moves only between steps and each one
    // sees exactly 250 ms more.
    clk.advance(250ms);
    must(sendZoneRequest(*rt, std::make_shared<zoneFn>([&](server& z) {
           const wallTime now = z.clock->wallNow();
           auto t0 = steady::now();
           advanceActions(z, now);
           auto t1 = steady::now();
           // Prepared and applied on every 250 ms step to gather as many samples as steps. No
           // commit lies between the two calls, so the figure holds no database write.
           simulationCheckpoint cp = prepareSimulationCheckpoint(z, now);
           applySimulationCheckpoint(z, cp);
           auto t2 = steady::now();
           // Overwritten each time, so the report shows the count of the last step.
           simulated = cp.active.size();
           step.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
           checkpoint.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
           return error{};
         }),
                         true),
         "step");
  }
  rt->stopping.close();
  rt->done.wait();
  // Sorts its own copy and takes the upper middle: for 200 samples index 100, the 101st smallest.
  // Both this and worst need at least one step.
  auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) { return *std::ranges::max_element(v); };
  fmt::print("awake zone: {} NPCs of the shipped content ({} simulated near a player), {} steps\n", npcs.size(),
             simulated, steps);
  fmt::print("  wake (index, store in one transaction, install): {:.1f} ms\n", double(wake.count()) / 1000);
  fmt::print("  250 ms step (the action steps wired today): median {:.1f} us, worst {:.1f} us of a 250,000 us budget\n",
             median(step), worst(step));
  fmt::print("  1 s checkpoint preparation and application: median {:.1f} us, worst {:.1f} us\n", median(checkpoint),
             worst(checkpoint));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int zones = 1000, npcs = 1000, steps = 200;
  // Options are read as name and value pairs. A last name without a value is ignored: after
  // "--zones 10 --npcs", npcs stays 1000. Unknown names are skipped along with their value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--zones")) zones = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--npcs")) npcs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--steps")) steps = std::atoi(argv[i + 1]);
  }
  // Has to come first, since awakeZone reads the populations and stat tables from the loaded game
  // data.
  qv::must(qv::loadGameData(qv::embeddedFiles().sub("gamedata")), "game data");
  qv::sleepingZones(zones);
  qv::awakeZone(npcs, steps);
}
