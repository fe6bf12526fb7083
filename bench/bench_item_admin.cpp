// The console's item snapshot (`adminItems`) over 100,000 items, beside a
// bare scan of the same two tables and the player names in the same run;
// then the zone stall of a live inventory edit through the character editor
// (two plain items of an idle online player swapped, pushed to its client)
// beside one bare item-store write that moves one item.
#include "console/item_admin.hpp"
#include "console/pages.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include "item_bench_world.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <memory>
#include <string>

namespace {

using namespace qv;

constexpr std::uint32_t adminBenchCap = 22250;
// The players' share, 2,000 * (30 + 10) = 80,000, must not exceed adminBenchItems; the 20,000
// items above it get no row in item_locations.
constexpr int adminBenchPlayers = 2000, adminBenchCarried = 30, adminBenchBanked = 10, adminBenchItems = 100000;

// 2,000 players carrying 30 items and banking 10 each (80,000), and 20,000
// unassigned items: 100,000 items in all.
itemBenchWorld& snapshotWorld() {
  // Both snapshot benchmarks share this one world, and the static filled makes its initialiser run
  // once, at the first call, before either timed loop starts.
  static itemBenchWorld w("item-admin");
  static const bool filled = [] {
    database& db = *w.db;
    // One transaction around all the inserts, so that the fill is committed once and not statement
    // by statement.
    itemBenchMust(db.exec("BEGIN"));
    itemBenchMust(
        db.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                            "INSERT INTO characters (id, name, playfield) SELECT i, 'Keeper ' || i, 950 FROM n",
                            adminBenchPlayers)));
    itemBenchMust(db.exec("INSERT INTO players (id) SELECT id FROM characters"));
    itemBenchMust(
        db.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                            "INSERT INTO items (id, type, template, quality, count) SELECT i, 51022, {}, 20, 1 FROM n",
                            adminBenchItems, adminBenchCap)));
    const int perPlayer = adminBenchCarried + adminBenchBanked;
    // With 40 items per player, item 1 goes to player 1 in slot 64 and item 30 to slot 93; item 41
    // starts player 2, as (41 - 1) / 40 + 1 = 2, again at slot 64. Items 31 to 40 have remainders
    // 30 to 39 and are left to the next statement.
    itemBenchMust(db.exec(fmt::format(
        "INSERT INTO item_locations (item_id, player_id, slot) SELECT id, (id - 1) / {0} + 1, 64 + (id - 1) % {0} "
        "FROM items WHERE id <= {1} AND (id - 1) % {0} < {2}",
        perPlayer, adminBenchPlayers * perPlayer, adminBenchCarried)));
    // Takes the remainders the statement above leaves out: item 31 gets bank slot 30 - 30 = 0 and
    // item 40 gets slot 9. The two conditions, < 30 and >= 30, split the items so that none gets
    // two locations.
    itemBenchMust(
        db.exec(fmt::format("INSERT INTO item_locations (item_id, bank_player_id, slot) SELECT id, (id - 1) / {0} + 1, "
                            "(id - 1) % {0} - {2} FROM items WHERE id <= {1} AND (id - 1) % {0} >= {2}",
                            perPlayer, adminBenchPlayers * perPlayer, adminBenchCarried)));
    itemBenchMust(db.exec("COMMIT"));
    return true;
  }();
  (void)filled;
  return w;
}

void BM_AdminItems(benchmark::State& state) {
  itemBenchWorld& w = snapshotWorld();
  std::size_t items = 0;
  for (auto _ : state) {
    auto s = adminItems(*w.db, gameData());
    if (!s) state.SkipWithError(s.error().message().c_str());
    items = s->records.size();
    benchmark::DoNotOptimize(s->locations.size());
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_AdminItems)->Unit(benchmark::kMillisecond);

// The bare baseline: the same join and the names read column by column on a
// reading connection, nothing kept.
void BM_BareItemScan(benchmark::State& state) {
  itemBenchWorld& w = snapshotWorld();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto s = w.db->read();
    if (!s) state.SkipWithError(s.error().message().c_str());
    rows = 0;
    std::uint64_t sum = 0;
    // The LEFT JOIN keeps the 20,000 items without a location, which an inner join would drop, and
    // COALESCE gives their missing columns 0 or an empty text. The loop below depends on the
    // column order: 0 to 12 are read as integers, 13 as text.
    auto st = s->query(
        "SELECT items.id, items.type, items.template, items.quality, items.count, items.ammo, "
        "COALESCE(l.player_id, 0), COALESCE(l.bank_player_id, 0), COALESCE(l.backpack_id, 0), "
        "COALESCE(l.corpse_id, 0), COALESCE(l.mission_id, 0), COALESCE(l.resource_id, 0), COALESCE(l.slot, 0), "
        "COALESCE(l.reclaim_at, '') FROM items LEFT JOIN item_locations AS l ON l.item_id = items.id");
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      for (int c = 0; c < 13; ++c) sum += static_cast<std::uint64_t>(st->int64(c));
      sum += st->text(13).size();
      ++rows;
    }
    itemBenchMust(s->forEach("SELECT id, name FROM characters JOIN players USING(id)", [&](const statement& r) {
      sum += static_cast<std::uint64_t>(r.int64(0)) + r.text(1).size();
      return error();
    }));
    benchmark::DoNotOptimize(sum);
  }
  state.counters["items"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareItemScan)->Unit(benchmark::kMillisecond);

// A zone holding one stored, online, idle player with 30 plain items.
struct editBenchWorld {
  // base is declared before zone because zone's initialiser uses it; as members are destroyed in
  // reverse order, the zone also goes before the base it was made from.
  itemBenchWorld base;
  std::unique_ptr<server> zone = itemBenchZone(base);
  std::shared_ptr<character> player;

  explicit editBenchWorld(const char* name) : base(name) {
    player = addItemBenchPlayer(*zone, 5, "Keeper");
    playerInventory inv;
    // Each item is entered in the inventory, the zone's records and placements, and both database
    // tables with the same ID and slot, so that memory and database agree before the first edit.
    // Item 1 takes firstInventorySlot, item 30 the place 29 further on.
    for (std::uint32_t n = 0; n < 30; ++n) {
      const ownedItem item{.ID = n + 1,
                           .Type = 51022,
                           .Template = adminBenchCap,
                           .Quality = 20,
                           .Slot = firstInventorySlot + n,
                           .Count = 1,
                           .Ammo = 0};
      inv.Items.push_back(item);
      zone->items[item.ID] = recordItem(gameData(), item, {});
      itemPlacement p;
      p.Player = 5;
      p.Slot = item.Slot;
      zone->itemPlacements[item.ID] = p;
      itemBenchMust(base.db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (?, 51022, ?, 20, 1)",
                                  item.ID, adminBenchCap));
      itemBenchMust(
          base.db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, 5, ?)", item.ID, item.Slot));
    }
    inv.LastID = 30;
    zone->nextItem = 30;
    player->inventory = box<playerInventory>::of(std::move(inv));
  }
};

void BM_LiveInventoryEdit(benchmark::State& state) {
  static editBenchWorld w("live-edit");
  pageRequest req;
  req.method = "POST";
  req.target = "/admin/players/5";
  req.pathValues.emplace_back("character", "5");
  bool swapped = false;
  for (auto _ : state) {
    // The two bodies exchange the values of the same two fields, so successive rounds ask for
    // opposite arrangements and no round repeats the one before it.
    req.body = swapped ? "inventory.slots.inventory_slot_1=1&inventory.slots.inventory_slot_2=2"
                       : "inventory.slots.inventory_slot_1=2&inventory.slots.inventory_slot_2=1";
    swapped = !swapped;
    pageResponse res;
    writeUserEdit(*w.zone, res, req, readUserEditImports(*w.zone, req));
    // 303, the redirect after a form post, is taken as success; any other status marks the run as
    // failed, with the page body as the message.
    if (res.status != 303) state.SkipWithError(res.body.c_str());
  }
}
BENCHMARK(BM_LiveInventoryEdit)->Unit(benchmark::kMillisecond);

// The bare baseline: the same swap as one item-store write of the player,
// through the same writer: no form, no checks, nothing sent.
void BM_ItemStoreWrite(benchmark::State& state) {
  // Static, so it keeps its arrangement when the library calls this function again with another
  // iteration count.
  static editBenchWorld w("store-write");
  character& c = *w.player;
  for (auto _ : state) {
    playerInventory next = *c.inventory;
    // Each of the two items flips by its present slot, so this works from whichever arrangement
    // the last round or run left. The literal 65 has to be the place after firstInventorySlot,
    // where item 2 starts.
    for (ownedItem& item : next.Items)
      if (item.ID == 1 || item.ID == 2) item.Slot = item.Slot == firstInventorySlot ? 65 : firstInventorySlot;
    auto store = itemStoreOf(*w.zone, c, next);
    if (!store) state.SkipWithError(store.error().message().c_str());
    if (error err = writeItemStore(*w.zone, std::move(*store))) state.SkipWithError(err.message().c_str());
    c.inventory = box<playerInventory>::of(std::move(next));
  }
}
BENCHMARK(BM_ItemStoreWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
