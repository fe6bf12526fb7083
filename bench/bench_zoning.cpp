// What a change of place costs. A player holding 50 items (30 carried, 10
// in a backpack, 10 in the bank) in a world runtime of two zones, two ways in
// the same run:
//   BM_CrossBetweenZones   updateUser to the other playfield on the zone
//                          that holds the player: the item store with the
//                          character's record, its commit, the replacement,
//                          the transfer through the world directory and the
//                          arrival in the other zone (waited for by the next
//                          crossing's owner look-up);
//   BM_ItemStoreWrite      one item-store write of the same character on its
//                          zone (its record with a changed position, its 50
//                          items unchanged): the commit a crossing makes,
//                          which it is measured against.
// Items per second are crossings (or writes) per second.
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "session/replacement.hpp"
#include "simulation/world_directory.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include "../tests/world/item_templates.hpp"
#include "bench_world.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace qv {
namespace {

constexpr std::uint32_t player = 7;
constexpr std::array<std::uint32_t, 2> playfields{950, 705};

struct twoZones {
  benchWorld bw;
  gameContent content;
  std::unique_ptr<server> world;
  std::shared_ptr<worldRuntime> rt;

  twoZones() {
    addItemTemplate(content, backpackTemplate, 51017, 0x9);
    addPlainTemplate(content);
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    worldServices services;
    services.db = bw.world.db;
    services.databaseWriter = bw.writer;
    services.statTables = tables;
    services.content = &content;
    services.worldPort = 7501;
    world = newZone(services, 0, wallTime{}, 0, wallTime{});

    auto c = std::make_shared<character>();
    c->id = player;
    c->name = "Traveller";
    c->playfield = playfields[0];
    c->position = {50, 10, 50};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->profession = 1;
    c->savedProfile.ID = player;
    playerInventory inv;
    inv.LastID = 50;
    inv.Items.push_back(backpack(1, 64));
    for (std::uint32_t id = 2; id <= 30; ++id) inv.Items.push_back(plain(id, 63 + id));
    for (std::uint32_t id = 31; id <= 40; ++id) inv.Containers[1].push_back(plain(id, id - 31));
    for (std::uint32_t id = 41; id <= 50; ++id) inv.Bank.push_back(plain(id, id - 41));
    if (auto err = bw.world.db->exec("INSERT INTO characters (id, name, playfield) VALUES (7, 'Traveller', 950)")) {
      throw std::runtime_error(err.message());
    }
    if (auto err = bw.world.db->exec("INSERT INTO players (id) VALUES (7)")) throw std::runtime_error(err.message());
    world->characters[player] = c;
    auto store = itemStoreOf(*world, *c, inv);
    if (!store) throw std::runtime_error(store.error().message());
    if (auto err = writeItemStore(*world, *store)) throw std::runtime_error(err.message());
    c->inventory = box<playerInventory>::of(inv);

    worldPartition parts;
    for (std::uint32_t pf : playfields) parts[pf] = newZone(*world, 0, wallTime{}, 0, wallTime{});
    parts[playfields[0]]->characters[player] = c;
    parts[playfields[0]]->items = world->items;
    parts[playfields[0]]->itemPlacements = world->itemPlacements;
    parts[playfields[0]]->nextItem = world->nextItem;
    auto made = newWorldRuntime(*world, std::move(parts), worldHooks{});
    if (!made) throw std::runtime_error(made.error().message());
    rt = *made;
  }
  ~twoZones() { rt->stop(); }

  std::shared_ptr<zoneRuntime> holder() {
    auto zone = owner(*rt, player);
    if (!zone) throw std::runtime_error(zone.error().message());
    return *zone;
  }
  error onHolder(std::function<error(server&)> f) {
    return sendZoneRequest(*holder(), std::make_shared<zoneFn>(std::move(f)), false);
  }
};

void BM_CrossBetweenZones(benchmark::State& state) {
  twoZones w;
  for (auto _ : state) {
    const error err = w.onHolder([](server& zone) {
      const character& c = *zone.characters.at(player);
      userData to = userDataOf(*zone.statTables, c);
      to.Playfield = c.playfield == playfields[0] ? playfields[1] : playfields[0];
      return updateUser(zone, to);
    });
    if (err) state.SkipWithError(err.message().c_str());
  }
  (void)w.holder();  // the last arrival
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CrossBetweenZones)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ItemStoreWrite(benchmark::State& state) {
  twoZones w;
  bool moved = false;
  for (auto _ : state) {
    const error err = w.onHolder([&moved](server& zone) -> error {
      character& c = *zone.characters.at(player);
      auto store = itemStoreOf(zone, c, *c.inventory);
      if (!store) return store.error();
      character edited = c;
      edited.position[0] += moved ? -1.0f : 1.0f;
      store->edited.push_back(edited);
      if (error e = writeItemStore(zone, std::move(*store))) return e;
      c.position = edited.position;
      moved = !moved;
      return {};
    });
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemStoreWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
