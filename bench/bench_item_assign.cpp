// Assignments of unassigned items to online, idle players through the
// console's assignment (form, import, free-place check, one item write, the
// live push to the client), beside bare item-store writes that place the
// same items in the same places through the same writer: the import read
// and one write each, no form, no checks, nothing sent. Ten players with
// empty inventories take 30 items each: 300 assignments a run.
#include "console/item_admin.hpp"
#include "console/item_edit.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include "item_bench_world.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <memory>
#include <string>

namespace {

using namespace qv;

constexpr std::uint32_t assignBenchCap = 22250;
constexpr std::uint32_t assignBenchPlayers = 10, assignBenchSlots = 30;
constexpr std::uint32_t assignBenchItems = assignBenchPlayers * assignBenchSlots;

// A zone with ten stored, online, idle players carrying nothing, and 300
// unassigned caps in the database.
struct assignBenchWorld {
  itemBenchWorld base;
  std::unique_ptr<server> zone = itemBenchZone(base);

  explicit assignBenchWorld(const char* name) : base(name) {
    for (std::uint32_t id = 1; id <= assignBenchPlayers; ++id)
      addItemBenchPlayer(*zone, id, fmt::format("Keeper {}", id));
    itemBenchMust(base.db->exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO items (id, type, template, quality, count) SELECT i, 51022, {}, 20, 1 FROM n",
                    assignBenchItems, assignBenchCap)));
    itemBenchMust(base.db->exec("UPDATE world SET last_item_id = ? WHERE id = 1", assignBenchItems));
  }
};

// Item n (from 0) goes to player n / 30 + 1 at general inventory place n % 30.
std::uint32_t assignBenchPlayer(std::uint32_t n) { return n / assignBenchSlots + 1; }
std::uint32_t assignBenchSlot(std::uint32_t n) { return firstInventorySlot + n % assignBenchSlots; }

void BM_ConsoleAssignment(benchmark::State& state) {
  assignBenchWorld w("item-assign");
  std::uint32_t n = 0;
  for (auto _ : state) {
    pageRequest req;
    req.method = "POST";
    req.target = fmt::format("/admin/items/{}", n + 1);
    req.pathValues.emplace_back("item", std::to_string(n + 1));
    req.body = fmt::format("action=assign&owner={}&destination=0:{}", assignBenchPlayer(n), assignBenchSlot(n));
    pageResponse res;
    // The route's own path: the request read, its imports read ahead, the
    // assignment on the zone.
    auto edit = readItemEdit(req, res);
    if (edit) {
      readItemImports(*w.zone, *edit);
      assignItem(*w.zone, res, req, *edit);
    }
    if (res.status != 303) state.SkipWithError(res.body.c_str());
    ++n;
  }
  state.counters["assignments"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsoleAssignment)->Iterations(assignBenchItems)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare baseline: the same items into the same places as item-store
// writes of the player's new inventory with the import of the item.
void BM_BareAssignmentWrite(benchmark::State& state) {
  assignBenchWorld w("item-assign-bare");
  std::uint32_t n = 0;
  for (auto _ : state) {
    character& c = *w.zone->characters.at(assignBenchPlayer(n));
    auto imported = importItems(*w.zone, {n + 1});
    if (!imported || !*imported) state.SkipWithError("import failed");
    playerInventory next = *c.inventory;
    ownedItem item{.ID = n + 1,
                   .Type = 51022,
                   .Template = assignBenchCap,
                   .Quality = 20,
                   .Slot = assignBenchSlot(n),
                   .Count = 1,
                   .Ammo = 0};
    next.Items.push_back(item);
    next.LastID = std::max(next.LastID, item.ID);
    auto store = itemStoreOf(*w.zone, c, next);
    if (!store) state.SkipWithError(store.error().message().c_str());
    includeImported(*store, *imported);
    if (error err = writeItemStore(*w.zone, std::move(*store))) state.SkipWithError(err.message().c_str());
    c.inventory = box<playerInventory>::of(std::move(next));
    ++n;
  }
  state.counters["assignments"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareAssignmentWrite)->Iterations(assignBenchItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
