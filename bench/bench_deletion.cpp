// The world's stall for one player's deletion: a world of 20 awake zones
// holding 1,000 stored players (two items each), ticking with the game's
// steps; each deletion parks every zone, loads the plan, lets every zone
// prepare, commits one transaction and releases. Reported: the time the zones
// were held (first park to the end of the release) per deletion, beside the
// time of one 250 ms step of one of those zones (50 players) in the same run.
// Checkpoints are left out of the zones' steps, so no zone write competes.
// A bare one-row commit through the same writer shows the database's share.
//
//   bench_deletion [--deletions 50] [--steps 200]
#include "bench_world.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "simulation/player_deletion_operation.hpp"
#include "simulation/world_directory.hpp"
#include "simulation/zone_loop.hpp"
#include "simulation/zone_steps.hpp"
#include "world/character_stats.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::uint32_t zoneCount = 20, playerCount = 1000, firstPlayfield = 4000;

void must(const error& err, const char* what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.message());
    std::exit(1);
  }
}

double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string loadAverage() {
  double load[3]{};
  if (::getloadavg(load, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

void run(int deletions, int steps) {
  benchWorld db;
  // The stored players and their items, in one transaction.
  {
    auto tx = db.world.db->begin();
    must(tx ? error{} : tx.error(), "begin");
    for (std::uint32_t id = 1; id <= playerCount; ++id) {
      const std::uint32_t playfield = firstPlayfield + id % zoneCount;
      must(tx->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, fmt::format("Walker{}", id),
                    playfield),
           "character");
      must(tx->exec("INSERT INTO players (id) VALUES (?)", id), "player");
      for (const std::uint32_t item : {2 * id - 1, 2 * id}) {
        must(tx->exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, 51022, 300003, 1, 1)", item),
             "item");
      }
      must(tx->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, 64)", 2 * id - 1, id), "held");
      must(tx->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (?, ?, 0)", 2 * id, id), "bank");
    }
    must(tx->commit(), "commit");
  }

  server world;
  world.db = db.world.db;
  world.databaseWriter = db.writer;
  world.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
  std::map<std::uint32_t, std::unique_ptr<server>> parts;
  for (std::uint32_t z = 0; z < zoneCount; ++z) {
    auto zone = newZone(world, 48600, world.clock->wallNow(), 0, {});
    zone->playfield = firstPlayfield + z;
    parts[zone->playfield] = std::move(zone);
  }
  for (std::uint32_t id = 1; id <= playerCount; ++id) {
    server& zone = *parts.at(firstPlayfield + id % zoneCount);
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = fmt::format("Walker{}", id);
    c->playfield = zone.playfield;
    c->position = {100.0f + static_cast<float>(id % 50), 10, 100};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 10;
    c->profession = 1;
    c->stats = defaultCharacterStats(*world.statTables, 1);
    c->health = maximumHealth(*world.statTables, *c);
    c->savedProfile.ID = id;
    c->inventory = box<playerInventory>::of();
    const ownedItem held{.ID = 2 * id - 1, .Type = 51022, .Template = 300003, .Quality = 1, .Slot = 64, .Count = 1,
                         .Ammo = 0};
    const ownedItem banked{.ID = 2 * id, .Type = 51022, .Template = 300003, .Quality = 1, .Slot = 0, .Count = 1,
                           .Ammo = 0};
    c->inventory->Items.push_back(held);
    c->inventory->Bank.push_back(banked);
    c->inventory->LastID = 2 * id;
    for (const ownedItem& item : {held, banked}) {
      itemRecord record;
      record.Type = item.Type;
      record.Template = item.Template;
      record.Quality = 1;
      record.Count = 1;
      zone.items[item.ID] = record;
      itemPlacement p;
      (item.ID == held.ID ? p.Player : p.Bank) = id;
      p.Slot = item.Slot;
      zone.itemPlacements[item.ID] = p;
    }
    zone.characters[id] = c;
  }
  world.nextItem = 2 * playerCount;

  worldHooks hooks = simulationHooks();
  hooks.zone.startCheckpoint = nullptr;
  hooks.zone.finishCheckpoint = nullptr;
  hooks.zone.finalCheckpoint = nullptr;
  hooks.zone.hibernate = nullptr;
  auto made = newWorldRuntime(world, std::move(parts), hooks);
  must(made ? error{} : made.error(), "world");
  std::shared_ptr<worldRuntime> rt = *made;

  // The baseline: one 250 ms step of one zone, on its own task.
  auto zone = owner(*rt, 2);
  must(zone ? error{} : zone.error(), "zone");
  std::vector<double> step;
  for (int i = 0; i < steps; ++i) {
    must(sendZoneRequest(**zone, std::make_shared<zoneFn>([&](server& z) {
                           const auto t0 = steady::now();
                           advanceActions(z, z.clock->wallNow());
                           step.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
                           return error{};
                         }),
                         true),
         "step");
  }
  const std::string stepLoad = loadAverage();

  // The share of the database: one bare one-row commit through the same writer.
  std::vector<double> bareCommit;
  for (int i = 0; i < deletions; ++i) {
    recordUpdate touch("characters", "health", playerCount, {sqlValue(i + 1)});
    const auto t0 = steady::now();
    must(db.writer.commit(touch), "bare commit");
    bareCommit.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
  }

  std::vector<double> stall, whole;
  for (int i = 0; i < deletions; ++i) {
    const std::uint32_t player = static_cast<std::uint32_t>(1 + i * (playerCount / deletions));
    nanoseconds held{0};
    const auto t0 = steady::now();
    must(operate(*rt, [&](worldCoordinator& coordinator) { return deletePlayer(*rt, coordinator, player, &held); }),
         "deletion");
    whole.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
    stall.push_back(std::chrono::duration<double, std::micro>(held).count());
  }
  const std::string deletionLoad = loadAverage();
  rt->stop();

  fmt::print("world: {} zones, {} players ({} per zone), two items each; zones awake with the game's steps\n",
             zoneCount, playerCount, playerCount / zoneCount);
  fmt::print("one 250 ms step of one zone: median {:.1f} us, p99 {:.1f} us over {} steps (load {})\n",
             percentile(step, 0.5), percentile(step, 0.99), steps, stepLoad);
  fmt::print("one deletion, zones parked: median {:.1f} us, p99 {:.1f} us, max {:.1f} us over {} deletions "
             "(whole operation median {:.1f} us) (load {})\n",
             percentile(stall, 0.5), percentile(stall, 0.99), percentile(stall, 1.0), deletions,
             percentile(whole, 0.5), deletionLoad);
  fmt::print("one bare one-row commit through the same writer: median {:.1f} us\n", percentile(bareCommit, 0.5));
  fmt::print("ratio stall / step (medians): {:.1f}; stall / the 250 ms period: {:.3f}\n",
             percentile(stall, 0.5) / percentile(step, 0.5), percentile(stall, 0.5) / 250'000.0);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int deletions = 50, steps = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--deletions") == 0) deletions = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--steps") == 0) steps = std::atoi(argv[i + 1]);
  }
  qv::run(std::max(1, deletions), std::max(1, steps));
}
