// What a mission retirement costs in a zone without a world directory:
// BM_MissionRetirement abandons a freshly accepted mission through endMission
// each round (the key list read, the retirement prepared on copies, one item
// write that takes the keys from the owner's inventory and a teammate's bank
// and open backpack, moves the two players inside the mission world out and
// deletes the mission's rows, fsync, then the apply step that installs it
// and tears the mission world down). The acceptance, the copied keys and the
// players inside are set up before each round, outside the timing, and the
// round's players leave the zone after it, so every round meets the same zone.
// Beside it, in the same run, BM_ItemStoreWrite: one item of a player moved
// to a free slot through writeItemStore (one commit), the bare write a
// retirement is one of. Each round is timed on its own; the rates are per
// second of timed work, with p50 and p99 in milliseconds.
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "item_rules/item_routes.hpp"
#include "items/inventory.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_offers.hpp"
#include "mission_rules/mission_retirement.hpp"
#include "missions/accepted_mission.hpp"
#include "stats/stats.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include "bench_world.hpp"
#include "mission_bench.hpp"
#include "null_conn.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace qv {
namespace {

constexpr std::uint32_t copiedKeyType = 51053, copiedKeyTemplate = 28577;
constexpr std::uint32_t satchelType = 51017, satchelTemplate = 300030;
constexpr std::uint32_t plainType = 51005, plainTemplate = 300150;
constexpr int retirementRounds = 200;

void mustSucceed(const error& err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.message());
}

// A zone over a fresh world database with the shipped content and geometry.
struct retirementZone {
  benchWorld bw;
  std::unique_ptr<server> zone;
  std::uint32_t nextPlayer = 1;

  retirementZone() : zone(missionBenchZone(bw)) {}

  // A stored player with a ready later-layout client, at `at` in `playfield`.
  character& addPlayer(vec3 at = benchMissionBoothAt, std::uint32_t playfield = 705) {
    const std::uint32_t id = nextPlayer++;
    addMissionBenchPlayer(*zone, bw, id, "R" + std::to_string(id), at, playfield, 1000);
    return *zone->characters.at(id);
  }
  std::uint32_t reserve(std::uint32_t n) {
    auto id = reserveItems(*zone->identities, zone->nextItem, n);
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }
  // Stores `inventory` as the player's and installs it.
  error store(character& c, playerInventory inventory) {
    auto s = itemStoreOf(*zone, c, inventory);
    if (!s) return s.error();
    if (error err = writeItemStore(*zone, std::move(*s))) return err;
    c.inventory = box<playerInventory>::of(std::move(inventory));
    return {};
  }

  // One round's mission: the owner at the booth holds the key it was given;
  // a teammate inside the mission world holds a copy in its bank and one in
  // its open backpack; a second player stands inside too. Answers the ids of
  // the round's players and the mission.
  struct round {
    std::vector<std::uint32_t> players;
    acceptedMission mission;
  };
  round stage() {
    character& owner = addPlayer();
    const auto client = zone->clients.at(owner.id);
    mustSucceed(handleMissionOffers(*zone, client, missionBoothRequest(owner.id, 4, 0)), "offer");
    if (!client->missionOffer) throw std::runtime_error("no offer");
    const auto acceptance = missionBoothRequest(owner.id, 2, client->missionOffer->offer.seed);
    mustSucceed(handleMissionAcceptance(*zone, client, acceptance), "acceptance");
    if (owner.missions.empty()) throw std::runtime_error("not accepted");
    const acceptedMission mission = *owner.missions.front();

    character& mate = addPlayer({10, 2, 40}, mission.world);
    const std::uint32_t satchel = reserve(3), bankKey = satchel + 1, packKey = satchel + 2;
    playerInventory inv = *mate.inventory;
    inv.Items.push_back({.ID = satchel,
                         .Type = satchelType,
                         .Template = satchelTemplate,
                         .Quality = 1,
                         .Slot = firstInventorySlot,
                         .Count = 1,
                         .Ammo = 0});
    inv.Bank.push_back({.ID = bankKey,
                        .Type = copiedKeyType,
                        .Template = copiedKeyTemplate,
                        .Quality = 1,
                        .Slot = 7,
                        .Count = 1,
                        .Ammo = 0});
    inv.Containers[satchel] = {{.ID = packKey,
                                .Type = copiedKeyType,
                                .Template = copiedKeyTemplate,
                                .Quality = 1,
                                .Slot = 5,
                                .Count = 1,
                                .Ammo = 0}};
    inv.LastID = packKey;
    mustSucceed(store(mate, std::move(inv)), "copied keys");
    for (const std::uint32_t key : {bankKey, packKey})
      mustSucceed(bw.world.db->exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", key, mission.id),
                  "key row");
    zone->clients.at(mate.id)->backpacks[3] = std::make_shared<openContainer>(openContainer{satchel, false});
    character& other = addPlayer({12, 2, 40}, mission.world);
    return {{owner.id, mate.id, other.id}, mission};
  }
  void leave(const std::vector<std::uint32_t>& players) {
    for (const std::uint32_t id : players) {
      zone->clients.erase(id);
      zone->characters.erase(id);
    }
  }
};

void reportRetirementPercentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::ranges::sort(ms);
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void BM_MissionRetirement(benchmark::State& state) {
  retirementZone z;
  std::vector<double> ms;
  for (auto _ : state) {
    auto r = z.stage();
    combatOutbox outbox;
    const auto start = std::chrono::steady_clock::now();
    auto teleports = endMission(*z.zone, false, outbox, r.mission);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!teleports) {
      state.SkipWithError(teleports.error().message().c_str());
      break;
    }
    const character& owner = *z.zone->characters.at(r.players[0]);
    const bool movedOut = std::ranges::all_of(
        r.players, [&](std::uint32_t id) { return z.zone->characters.at(id)->playfield != r.mission.world; });
    if (!owner.missions.empty() || !movedOut || teleports->size() != 2) {
      state.SkipWithError("the mission was not retired whole");
      break;
    }
    z.leave(r.players);
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ms.size()));
  reportRetirementPercentiles(state, ms);
}
BENCHMARK(BM_MissionRetirement)->UseManualTime()->Iterations(retirementRounds)->Unit(benchmark::kMillisecond);

// One of 20 plain items moved to the first free slot above them.
void BM_ItemStoreWrite(benchmark::State& state) {
  retirementZone z;
  character& c = z.addPlayer();
  {
    playerInventory inv = *c.inventory;
    const std::uint32_t first = z.reserve(20);
    for (std::uint32_t k = 0; k < 20; ++k)
      inv.Items.push_back({.ID = first + k,
                           .Type = plainType,
                           .Template = plainTemplate,
                           .Quality = 5,
                           .Slot = firstInventorySlot + k,
                           .Count = 1,
                           .Ammo = 0});
    inv.LastID = first + 19;
    mustSucceed(z.store(c, std::move(inv)), "plain items");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    playerInventory next = *c.inventory;
    std::uint32_t freeSlot = firstInventorySlot;
    while (std::ranges::any_of(next.Items, [&](const ownedItem& i) { return i.Slot == freeSlot; })) ++freeSlot;
    next.Items.front().Slot = freeSlot;
    const auto start = std::chrono::steady_clock::now();
    const error err = z.store(c, std::move(next));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ms.size()));
  reportRetirementPercentiles(state, ms);
}
BENCHMARK(BM_ItemStoreWrite)->UseManualTime()->Iterations(retirementRounds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
