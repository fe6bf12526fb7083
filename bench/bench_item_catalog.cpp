// The item catalog: the index build over the shipped content and over a
// content scaled 20 times (generated here: every item, NPC group, loot table
// and pool, shop, machine, combination and mission copied under new ids),
// each beside a bare walk over the same tables that only counts rows; and
// the catalog page with a free-text filter over every template beside the
// same page without it, on the scaled content. All in the same run.
#include "assets/embedded_fs.hpp"
#include "console/item_catalog_pages.hpp"
#include "gamedata/load.hpp"
#include "item_catalog/catalog_index.hpp"
#include "world/state.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <iostream>

namespace {

constexpr std::uint32_t scaledCopies = 20;
// Shipped item IDs have to lie below this offset: addCopy takes a lower ID for a shipped one and
// leaves out the rest as copies. The highest range, that of copy 19, stays under 200,000,000, well
// inside 32 bits.
constexpr std::uint32_t scaledItemOffset = 10'000'000;
// For machine and mission IDs: machine 12 becomes 3012 in copy 3. Copies stay apart as long as the
// shipped IDs lie within a span of 1,000.
constexpr std::uint32_t scaledPlaceOffset = 1'000;

// Owns the content and the copied groups that its NPCGroups map points to. A deque holds them
// because growing at its end leaves the earlier elements where they are; a vector could move them
// and break those pointers.
struct catalogBenchContent {
  qv::gameContent content;
  std::deque<qv::NPCGroup> extraGroups;
  std::vector<std::uint32_t> missions;  // the shipped missions, copied with new ids
};

void loadShipped(qv::gameContent& c) {
  auto tree = qv::embeddedFS::fromDirectory(std::string(QV_SOURCE_DIR) + "/server/gamedata");
  if (!tree) {
    std::cerr << tree.error().message() << "\n";
    std::exit(1);
  }
  if (qv::error e = qv::loadGameContent(*tree, c)) {
    std::cerr << e.message() << "\n";
    std::exit(1);
  }
}

// Puts the copy marker after the first part of the ID: for k = 3, a/b/c becomes a/copy3/b/c and a
// becomes a/copy3. addCopy uses it both for the groups and for the loot tables that name them, and
// knows a copied group by the /copy in its ID.
std::string copiedGroupID(const std::string& id, std::uint32_t k) {
  const auto slash = id.find('/');
  if (slash == std::string::npos) return id + "/copy" + std::to_string(k);
  return id.substr(0, slash) + "/copy" + std::to_string(k) + id.substr(slash);
}

// Copy k of every table, under ids shifted by k times the offsets.
void addCopy(catalogBenchContent& b, std::uint32_t k) {
  // Most tables take two passes: the shipped entries are gathered first, then their copies
  // inserted, since inserting into a map while walking it could invalidate the walk or make it
  // meet its own copies. The tests while gathering leave out what earlier calls added; without
  // them the content would double with each call instead of growing by one copy.
  qv::gameContent& c = b.content;
  const std::uint32_t off = k * scaledItemOffset;
  // Keeps 0 as 0, so that a template field holding 0 does not come to name an item; in copy 2,
  // template 500 becomes 20,000,500.
  const auto shift = [off](std::uint32_t t) { return t == 0 ? 0 : t + off; };
  std::vector<const qv::Item*> items;
  for (const auto& [id, record] : c.ItemsByID) {
    if (id < scaledItemOffset) items.push_back(record);
  }
  for (const qv::Item* record : items) {
    // ItemsByID keeps the address of the new record, which relies on ItemRecords not moving its
    // elements as it grows.
    qv::Item& copy = c.ItemRecords.emplace_back(*record);
    copy.ID += off;
    c.ItemsByID[copy.ID] = &copy;
  }
  std::vector<std::pair<std::uint32_t, std::array<std::uint32_t, 2>>> families;
  for (const auto& [t, pair] : c.ItemFamilies) {
    if (t < scaledItemOffset) families.push_back({t, pair});
  }
  for (const auto& [t, pair] : families) c.ItemFamilies[t + off] = {pair[0] + off, pair[1] + off};
  std::vector<const qv::NPCGroup*> groups;
  for (const auto& [id, g] : c.NPCGroups) {
    if (id.find("/copy") == std::string::npos) groups.push_back(g);
  }
  for (const qv::NPCGroup* g : groups) {
    qv::NPCGroup& copy = b.extraGroups.emplace_back(*g);
    copy.ID = copiedGroupID(g->ID, k);
    // Shifted as the ShopStock keys are below, so the copied group leads to the copied stock.
    // MonsterData stays as it is: the combat profiles are not copied, and the copies of a group
    // share the shipped ones.
    copy.ShopTemplate = shift(g->ShopTemplate);
    c.NPCGroups[copy.ID] = &copy;
  }
  std::vector<std::pair<std::string, qv::LootPool>> pools;
  for (const auto& [name, pool] : c.LootPools) {
    if (name.find("_copy") == std::string::npos) pools.push_back({name, pool});
  }
  for (auto& [name, pool] : pools) {
    for (auto& t : pool.Items) t = shift(t);
    for (auto& [level, list] : pool.Candidates) {
      for (auto& t : list) t = shift(t);
    }
    c.LootPools[name + "_copy" + std::to_string(k)] = std::move(pool);
  }
  std::vector<std::pair<std::string, qv::LootTable>> tables;
  for (const auto& [key, table] : c.LootTables) {
    if (key.find("_copy") == std::string::npos) tables.push_back({key, table});
  }
  for (auto& [key, table] : tables) {
    // Groups, pools and drops are renamed by the same rules as the entries they name, so a copied
    // table reaches the copies made with the same k and not the shipped entries.
    for (auto& g : table.Groups) g = copiedGroupID(g, k);
    for (auto& roll : table.Pools) roll.Pool += "_copy" + std::to_string(k);
    for (auto& drop : table.Drops) drop.Template = shift(drop.Template);
    c.LootTables[key + "_copy" + std::to_string(k)] = std::move(table);
  }
  std::vector<std::pair<std::uint32_t, qv::ShopMachine>> machines;
  for (const auto& [id, m] : c.ShopMachines) {
    // Copies are told by their template, as a machine ID grows by only 1,000 per copy and does not
    // show its origin.
    if (m.Template < scaledItemOffset) machines.push_back({id, m});
  }
  for (auto& [id, m] : machines) {
    m.Template = shift(m.Template);
    c.ShopMachines[id + k * scaledPlaceOffset] = m;
  }
  std::vector<std::pair<std::uint32_t, std::vector<qv::ShopItem>>> stock;
  for (const auto& [shop, rows] : c.ShopStock) {
    if (shop < scaledItemOffset) stock.push_back({shop, rows});
  }
  for (auto& [shop, rows] : stock) {
    for (auto& row : rows) row.Template = shift(row.Template);
    c.ShopStock[shop + off] = std::move(rows);
  }
  std::vector<std::tuple<std::uint32_t, std::uint32_t, qv::ItemCombination>> combinations;
  for (const auto& [first, seconds] : c.ItemCombinations) {
    if (first >= scaledItemOffset) continue;
    for (const auto& [second, combination] : seconds) combinations.emplace_back(first, second, combination);
  }
  for (auto& [first, second, combination] : combinations) {
    combination.Result = shift(combination.Result);
    c.ItemCombinations[first + off][second + off] = combination;
  }
  for (std::uint32_t id : b.missions) {
    const auto booth = c.MissionBooths.find(id);
    // A mission without a booth is not copied. The at() below finds its template, as the list was
    // taken from the keys of MissionTemplates.
    if (booth == c.MissionBooths.end()) continue;
    qv::MissionTemplate m = c.MissionTemplates.at(id);
    m.ObjectiveItem = shift(m.ObjectiveItem);
    for (auto& t : m.RewardItems) t = shift(t);
    const std::uint32_t copyID = id + k * scaledPlaceOffset;
    c.MissionBooths[copyID] = booth->second;
    c.MissionTemplates[copyID] = std::move(m);
  }
}

const catalogBenchContent& shippedBenchContent() {
  static const catalogBenchContent* shipped = [] {
    auto* b = new catalogBenchContent;
    loadShipped(b->content);
    return b;
  }();
  return *shipped;
}

const catalogBenchContent& scaledBenchContent() {
  static const catalogBenchContent* scaled = [] {
    auto* b = new catalogBenchContent;
    loadShipped(b->content);
    // The shipped mission IDs are noted before the first copy, because afterwards nothing in a
    // mission ID tells a copy from a shipped one.
    for (const auto& [id, m] : b->content.MissionTemplates) b->missions.push_back(id);
    for (std::uint32_t k = 1; k < scaledCopies; ++k) addCopy(*b, k);
    return b;
  }();
  return *scaled;
}

const qv::zoneLinkSet& benchLinks() {
  // Static because catalogLinkSet is given its address. The links are not scaled: both contents
  // are measured with the same doors.
  static const qv::zoneLinkTable table = [] {
    auto t = qv::readZoneLinks(qv::embeddedFiles().sub("assets"));
    if (!t) {
      std::cerr << t.error().message() << "\n";
      std::exit(1);
    }
    return std::move(*t);
  }();
  return qv::catalogLinkSet(&table);
}

// The bare walk: every row the build reads, counted and nothing else.
std::size_t bareCatalogWalk(const qv::gameContent& c, const qv::zoneLinkSet& links) {
  std::size_t rows = 0;
  for (const auto& [pf, zone] : links) rows += zone.Doors.size();
  for (const auto& [key, table] : c.LootTables) {
    rows += table.Drops.size() + table.Pools.size();
    // A group's positions are counted for each table that names it, and once more in the walk over
    // NPCGroups below; IDs without an entry are passed over.
    for (const auto& id : table.Groups) {
      const auto g = c.NPCGroups.find(id);
      if (g != c.NPCGroups.end()) rows += g->second->Positions.size();
    }
    for (const auto& roll : table.Pools) {
      const auto pool = c.LootPools.find(roll.Pool);
      if (pool == c.LootPools.end()) continue;
      for (const auto& [level, list] : pool->second.Candidates) rows += list.size();
    }
  }
  rows += c.ShopMachines.size();
  for (const auto& [id, g] : c.NPCGroups) {
    rows += g->Positions.size();
    const auto species = c.NPCCombatProfiles.find(g->MonsterData);
    if (species == c.NPCCombatProfiles.end()) continue;
    for (const auto& [level, profile] : species->second) {
      // Both ends count: with Levels 5 and 10, the profiles of levels 5 and 10 are in and that of
      // 11 is not.
      if (level >= g->Levels[0] && level <= g->Levels[1]) rows += profile.Loot.size();
    }
  }
  for (const auto& [shop, stock] : c.ShopStock) rows += stock.size();
  for (const auto& [first, seconds] : c.ItemCombinations) rows += seconds.size();
  for (const auto& [id, m] : c.MissionTemplates) rows += m.RewardItems.size() + 1;
  rows += c.ItemsByID.size();
  return rows;
}

void runBuild(benchmark::State& state, const catalogBenchContent& b) {
  std::size_t sources = 0;
  for (auto _ : state) {
    const qv::itemCatalogIndex index = qv::buildItemCatalog(b.content, benchLinks());
    sources = index.families.size();
    benchmark::DoNotOptimize(index.items.data());
  }
  state.counters["families"] = static_cast<double>(sources);
  state.counters["items"] = static_cast<double>(b.content.ItemsByID.size());
}

void runBareWalk(benchmark::State& state, const catalogBenchContent& b) {
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = bareCatalogWalk(b.content, benchLinks());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_CatalogBuildShipped(benchmark::State& state) { runBuild(state, shippedBenchContent()); }
BENCHMARK(BM_CatalogBuildShipped)->Unit(benchmark::kMicrosecond);
void BM_BareWalkShipped(benchmark::State& state) { runBareWalk(state, shippedBenchContent()); }
BENCHMARK(BM_BareWalkShipped)->Unit(benchmark::kMicrosecond);
void BM_CatalogBuildScaled20(benchmark::State& state) { runBuild(state, scaledBenchContent()); }
BENCHMARK(BM_CatalogBuildScaled20)->Unit(benchmark::kMicrosecond);
void BM_BareWalkScaled20(benchmark::State& state) { runBareWalk(state, scaledBenchContent()); }
BENCHMARK(BM_BareWalkScaled20)->Unit(benchmark::kMicrosecond);

void runCatalogPage(benchmark::State& state, const std::string& target) {
  // Both page benchmarks share this index, built once ahead of the timed loop, so they differ in
  // the request target only.
  static const qv::itemCatalogIndex index = qv::buildItemCatalog(scaledBenchContent().content, benchLinks());
  static qv::server srv;
  srv.baseURL = "/";
  qv::pageRequest req;
  req.method = "GET";
  req.target = target;
  std::size_t bytes = 0;
  for (auto _ : state) {
    qv::pageResponse res;
    qv::writeItemCatalogPage(srv, index, req, res);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["rows"] = static_cast<double>(index.items.size());
}

// A free text that every row holds ("No configured drop" or "Loot: N"), so
// the filter reads all eight texts of every row and the page still lists
// 1,000 of them.
void BM_CatalogPageWithQ(benchmark::State& state) { runCatalogPage(state, "/admin/items/catalog?q=o"); }
BENCHMARK(BM_CatalogPageWithQ)->Unit(benchmark::kMillisecond);
void BM_CatalogPageWithoutQ(benchmark::State& state) { runCatalogPage(state, "/admin/items/catalog"); }
BENCHMARK(BM_CatalogPageWithoutQ)->Unit(benchmark::kMillisecond);

}  // namespace

// The contents are made on first use, so a run limited by --benchmark_filter loads only what its
// benchmarks need.
BENCHMARK_MAIN();
