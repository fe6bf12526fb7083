#pragma once
// The world of the stall benchmarks (bench_deletion, bench_cross_retirement):
// 20 awake zones holding 1,000 stored players (two items each), ticking with
// the game's steps; checkpoints and hibernation are left out of the steps, so
// no zone write competes with the operation measured. Beside the stall of an
// operation they print one 250 ms step of one zone (50 players) and one bare
// one-row commit through the same writer, from the same run.
#include "bench_world.hpp"

#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "simulation/player_deletion_operation.hpp"
#include "simulation/world_directory.hpp"
#include "simulation/zone_loop.hpp"
#include "simulation/zone_steps.hpp"
#include "world/character_stats.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

inline constexpr std::uint32_t stallZoneCount = 20, stallPlayerCount = 1000, stallFirstPlayfield = 4000;

inline void stallMust(const error& err, const char* what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.message());
    std::exit(1);
  }
}

inline double stallPercentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline std::string stallLoadAverage() {
  double load[3]{};
  if (::getloadavg(load, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// The playfields of the 20 zones: 4000-4019, or with `first` in place of 4000.
inline std::vector<std::uint32_t> stallPlayfields(std::uint32_t first = stallFirstPlayfield) {
  std::vector<std::uint32_t> out{first};
  for (std::uint32_t z = 1; z < stallZoneCount; ++z) out.push_back(stallFirstPlayfield + z);
  return out;
}

// Player n (1-1000) stands in zone n % 20 and holds item 2n-1 in inventory
// slot 64 and item 2n in bank slot 0. More players may be added before
// start(); once started, the zones run on their own tasks.
struct stallWorld {
  benchWorld db;
  server world;
  std::vector<std::uint32_t> playfields;
  std::map<std::uint32_t, std::unique_ptr<server>> parts;  // until start()
  std::shared_ptr<worldRuntime> rt;

  // With `content`, the shipped game content and scene geometry are loaded,
  // as mission offers and returns need them.
  explicit stallWorld(std::vector<std::uint32_t> zones = stallPlayfields(), bool content = false)
      : playfields(std::move(zones)) {
    if (content) {
      static const bool loaded = [] {
        stallMust(loadGameData(embeddedFiles().sub("gamedata")), "game data");
        return true;
      }();
      (void)loaded;
      auto geometry = readSceneGeometry(embeddedFiles().sub("assets"));
      stallMust(geometry ? error{} : geometry.error(), "geometry");
      world.geometry = *geometry;
    }
    world.db = db.world.db;
    world.databaseWriter = db.writer;
    world.statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});
    {
      auto tx = db.world.db->begin();
      stallMust(tx ? error{} : tx.error(), "begin");
      for (std::uint32_t id = 1; id <= stallPlayerCount; ++id) {
        stallMust(tx->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id,
                           fmt::format("Walker{}", id), zonePlayfield(id)),
                  "character");
        stallMust(tx->exec("INSERT INTO players (id) VALUES (?)", id), "player");
        for (const std::uint32_t item : {2 * id - 1, 2 * id}) {
          stallMust(
              tx->exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, 51022, 300003, 1, 1)", item),
              "item");
        }
        stallMust(tx->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, 64)", 2 * id - 1, id),
                  "held");
        stallMust(tx->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (?, ?, 0)", 2 * id, id),
                  "bank");
      }
      stallMust(tx->commit(), "commit");
    }
    world.nextItem = 2 * stallPlayerCount;
    for (const std::uint32_t playfield : playfields) {
      auto zone = newZone(world, 48600, world.clock->wallNow(), 0, {});
      zone->playfield = playfield;
      zone->nextItem = world.nextItem;
      parts[playfield] = std::move(zone);
    }
    for (std::uint32_t id = 1; id <= stallPlayerCount; ++id) {
      server& zone = *parts.at(zonePlayfield(id));
      character& c = place(zone, id, {100.0f + static_cast<float>(id % 50), 10, 100});
      const ownedItem held{
          .ID = 2 * id - 1, .Type = 51022, .Template = 300003, .Quality = 1, .Slot = 64, .Count = 1, .Ammo = 0};
      const ownedItem banked{
          .ID = 2 * id, .Type = 51022, .Template = 300003, .Quality = 1, .Slot = 0, .Count = 1, .Ammo = 0};
      c.inventory->Items.push_back(held);
      c.inventory->Bank.push_back(banked);
      c.inventory->LastID = 2 * id;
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
    }
  }
  ~stallWorld() {
    if (rt) rt->stop();
  }

  std::uint32_t zonePlayfield(std::uint32_t player) const { return playfields.at(player % stallZoneCount); }

  // A stored player with no items in the zone of `playfield` at `at`; before start() only.
  character& addPlayer(std::uint32_t id, std::uint32_t playfield, vec3 at) {
    stallMust(db.world.db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id,
                                fmt::format("Walker{}", id), playfield),
              "character");
    stallMust(db.world.db->exec("INSERT INTO players (id) VALUES (?)", id), "player");
    return place(*parts.at(playfield), id, at);
  }

  void start() {
    worldHooks hooks = simulationHooks();
    hooks.zone.startCheckpoint = nullptr;
    hooks.zone.finishCheckpoint = nullptr;
    hooks.zone.finalCheckpoint = nullptr;
    hooks.zone.hibernate = nullptr;
    auto made = newWorldRuntime(world, std::move(parts), hooks);
    stallMust(made ? error{} : made.error(), "world");
    rt = *made;
  }

  // The zone task of `playfield` runs `f` and is waited for.
  void onZone(std::uint32_t playfield, std::function<error(server&)> f) {
    std::shared_ptr<zoneRuntime> zone;
    {
      auto found = zoneOf(playfield);
      stallMust(found ? error{} : found.error(), "zone");
      zone = *found;
    }
    stallMust(sendZoneRequest(*zone, std::make_shared<zoneFn>(std::move(f)), true), "zone request");
  }
  result<std::shared_ptr<zoneRuntime>> zoneOf(std::uint32_t playfield) {
    auto snap = snapshot(*rt);
    if (!snap) return fail(snap.error());
    const auto it = snap->zones.find(playfield);
    if (it == snap->zones.end()) return fail(errorf("no zone owns playfield {}", playfield));
    return it->second;
  }

 private:
  character& place(server& zone, std::uint32_t id, vec3 at) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = fmt::format("Walker{}", id);
    c->playfield = zone.playfield;
    c->position = at;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 10;
    c->profession = 1;
    c->stats = defaultCharacterStats(*world.statTables, 1);
    c->health = maximumHealth(*world.statTables, *c);
    c->savedProfile.ID = id;
    c->inventory = box<playerInventory>::of();
    zone.characters[id] = c;
    return *c;
  }
};

// Microseconds of `steps` 250 ms steps of the zone of player 2, each on its own task.
inline std::vector<double> zoneStepTimes(stallWorld& w, int steps) {
  auto zone = owner(*w.rt, 2);
  stallMust(zone ? error{} : zone.error(), "zone");
  std::vector<double> step;
  for (int i = 0; i < steps; ++i) {
    stallMust(
        sendZoneRequest(**zone, std::make_shared<zoneFn>([&](server& z) {
          const auto t0 = std::chrono::steady_clock::now();
          advanceActions(z, z.clock->wallNow());
          step.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          return error{};
        }),
                        true),
        "step");
  }
  return step;
}

// Microseconds of `count` bare one-row commits through the world's writer.
inline std::vector<double> bareCommitTimes(stallWorld& w, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    recordUpdate touch("characters", "health", stallPlayerCount, {sqlValue(i + 1)});
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(w.db.writer.commit(touch), "bare commit");
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

// Microseconds the zones were held, and the whole operation took, per run.
struct stallTimes {
  std::vector<double> stall, whole;
  std::string load;  // the load average right after the runs
};

// `deletions` player deletions, of players 1, 1 + 1000/deletions, ...
// `pass` shifts the players taken, so a later pass deletes other players.
inline stallTimes deletionStalls(stallWorld& w, int deletions, int pass = 0) {
  stallTimes out;
  for (int i = 0; i < deletions; ++i) {
    const auto player = static_cast<std::uint32_t>(1 + pass + i * (stallPlayerCount / deletions));
    nanoseconds held{0};
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(
        operate(*w.rt, [&](worldCoordinator& coordinator) { return deletePlayer(*w.rt, coordinator, player, &held); }),
        "deletion");
    out.whole.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    out.stall.push_back(std::chrono::duration<double, std::micro>(held).count());
  }
  out.load = stallLoadAverage();
  return out;
}

inline void printStallWorld(const std::vector<double>& step, const std::string& stepLoad, int steps) {
  fmt::print("world: {} zones, {} players ({} per zone), two items each; zones awake with the game's steps\n",
             stallZoneCount, stallPlayerCount, stallPlayerCount / stallZoneCount);
  fmt::print("one 250 ms step of one zone: median {:.1f} us, p99 {:.1f} us over {} steps (load {})\n",
             stallPercentile(step, 0.5), stallPercentile(step, 0.99), steps, stepLoad);
}

inline void printStall(const char* what, const stallTimes& t, const std::vector<double>& step) {
  fmt::print(
      "one {}, zones parked: median {:.1f} us, p99 {:.1f} us, max {:.1f} us over {} runs "
      "(whole operation median {:.1f} us) (load {})\n",
      what, stallPercentile(t.stall, 0.5), stallPercentile(t.stall, 0.99), stallPercentile(t.stall, 1.0),
      t.stall.size(), stallPercentile(t.whole, 0.5), t.load);
  fmt::print("ratio {} stall / step (medians): {:.1f}; stall / the 250 ms period: {:.3f}\n", what,
             stallPercentile(t.stall, 0.5) / stallPercentile(step, 0.5), stallPercentile(t.stall, 0.5) / 250'000.0);
}

}  // namespace qv
