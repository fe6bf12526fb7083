// Completed trades per second, each as its clients ask for it through
// handleTrade, on a zone over a fresh world database:
//   BM_PlayerTrade    two players 3 apart: the opening, one item and 10
//                     credits offered by each side, both acceptances, and the
//                     completion that stores both inventories in one verified
//                     item write (durable commit included);
//   BM_ShopPurchase   a shop machine in reach: the use that opens it (the
//                     stock draw and its messages), the item bought last round
//                     offered for sale, one unit of the stock bought, the
//                     acceptance and the settlement in one verified item write.
// Beside them, in the same run, the bare writes a trade must not exceed:
//   BM_TwoItemStoreWrites  one item moved between two slots for each of the
//                          two players, each through writeItemStore (two
//                          commits: what a trade written side by side would cost);
//   BM_OneItemStoreWrite   the same move for one player (one commit).
// A trade that is one commit runs at about the rate of one write, twice that
// of the pair.
#include "gamedata/load.hpp"
#include "database/identities.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/shops.hpp"
#include "items/inventory.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/item_write.hpp"

#include "../tests/world/item_player.hpp"
#include "../tests/support/ready_client.hpp"
#include "../tests/world/item_templates.hpp"
#include "bench_world.hpp"
#include "null_conn.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>

namespace qv {
namespace {

constexpr std::uint32_t tradeMessage = 0x36284F6E, shopUseMessage = 0x52526858;
constexpr std::uint32_t seller = 7, buyer = 8;
constexpr std::uint32_t machineID = 3221225999, kioskTemplate = 600, goodsTemplate = 602;
constexpr std::uint32_t carried = 20;  // items each player holds
constexpr std::uint32_t startCredits = 100'000'000;

// A zone over a fresh world with players 7 and 8 standing 3 apart on 950, each
// holding 20 plain items and a million credits, and a shop machine within
// reach of player 7 selling one priced item.
struct tradeWorld {
  benchWorld bw;
  gameContent content;
  std::unique_ptr<server> zone;
  std::map<std::uint32_t, std::shared_ptr<worldClient>> clients;
  std::uint32_t sequence = 0;

  tradeWorld() {
    addItemTemplate(content, backpackTemplate, 51017, 0x9);
    addPlainTemplate(content);
    addRecord(kioskTemplate, 51035, {{30, 8}, {426, 50}, {427, 100}});
    addRecord(goodsTemplate, 51022, {{74, 300}, {30, 5}});
    content.ShopStock[kioskTemplate] = {{goodsTemplate, 1}};
    content.ShopMachines[machineID] = ShopMachine{
        .Template = kioskTemplate, .Playfield = 950, .Position = {12, 0, 10}, .Rotation = {0, 0, 0, 1}, .Stats = {}};
    content.Playfields[950].Outdoor = true;

    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    tables->records = &content;
    worldServices services;
    services.db = bw.world.db;
    services.databaseWriter = bw.writer;
    services.statTables = tables;
    services.content = &content;
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    zone->identities = newWorldIdentities(1000, 1'000'000);
    zone->nextItem = 1000;

    join(seller, {10, 0, 10}, 100);
    join(buyer, {13, 0, 10}, 200);
  }

  void addRecord(std::uint32_t id, std::uint32_t kind,
                 std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> stats) {
    Item& it = content.ItemRecords.emplace_back();
    it.RecordType = itemRecordType;
    it.ID = id;
    it.HeaderWords = {kind, 0, 0, 0};
    it.Quality = 1;
    for (auto [stat, value] : stats) it.Stats.Pairs.push_back(ItemStat{stat, value});
    content.ItemsByID[id] = &it;
  }

  void join(std::uint32_t id, vec3 at, std::uint32_t firstItem) {
    auto c = addItemPlayer(*zone, id, "Trader" + std::to_string(id), at);
    auto client = readyClient(id, std::make_shared<nullConn>(), true);
    zone->clients[id] = client;
    clients[id] = client;

    playerInventory inv;
    for (std::uint32_t k = 0; k < carried; ++k) inv.Items.push_back(plain(firstItem + k, firstInventorySlot + k));
    inv.LastID = firstItem + carried - 1;
    inv.Credits = startCredits;
    if (auto err = saveInventory(*zone, *c, std::move(inv))) throw std::runtime_error(err.message());
  }

  character& player(std::uint32_t id) { return *zone->characters.at(id); }
  const playerInventory& inventory(std::uint32_t id) { return *player(id).inventory; }

  error trade(std::uint32_t id, std::uint32_t action, std::array<std::uint32_t, 4> ids = {}) {
    std::array<std::uint8_t, 40> m{};
    putU32(m, 0, tradeMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    putU32(m, 16, 1);
    putU32(m, 20, action);
    for (std::size_t i = 0; i < ids.size(); ++i) putU32(m, 24 + 4 * i, ids[i]);
    return handleTrade(*zone, clients.at(id), m);
  }
  error useShop(std::uint32_t id) {
    std::array<std::uint8_t, 48> m{};
    for (auto [at, v] : std::initializer_list<std::pair<std::size_t, std::uint32_t>>{{0, shopUseMessage},
                                                                                     {4, characterIdentity},
                                                                                     {8, id},
                                                                                     {20, ++sequence},
                                                                                     {24, 3},
                                                                                     {28, 1},
                                                                                     {32, characterIdentity},
                                                                                     {36, id},
                                                                                     {40, shopIdentity},
                                                                                     {44, machineID}})
      putU32(m, at, v);
    return handleShopUse(*zone, clients.at(id), m);
  }

  // One item of the player moved to a free slot (the first slot above its items).
  error moveOne(std::uint32_t id) {
    character& c = player(id);
    playerInventory to = *c.inventory;
    std::uint32_t freeSlot = firstInventorySlot;
    while (std::ranges::any_of(to.Items, [&](const ownedItem& i) { return i.Slot == freeSlot; })) ++freeSlot;
    to.Items.front().Slot = freeSlot;
    auto store = itemStoreOf(*zone, c, to);
    if (!store) return store.error();
    if (error err = writeItemStore(*zone, std::move(*store))) return err;
    c.inventory = box<playerInventory>::of(std::move(to));
    return {};
  }
};

tradeWorld& shared() {
  static tradeWorld w;
  return w;
}

// Items and credits both ways: each side offers its first item and 10 credits.
void BM_PlayerTrade(benchmark::State& state) {
  tradeWorld& w = shared();
  const auto totals = [&w] {
    return std::pair{w.inventory(seller).Credits + w.inventory(buyer).Credits,
                     w.inventory(seller).Items.size() + w.inventory(buyer).Items.size()};
  };
  const auto before = totals();
  std::int64_t completed = 0;
  for (auto _ : state) {
    const ownedItem fromSeller = w.inventory(seller).Items.front();
    const ownedItem fromBuyer = w.inventory(buyer).Items.front();
    error err = w.trade(seller, 0, {characterIdentity, buyer, 0, 0});
    if (!err) err = w.trade(seller, 4, {characterIdentity, seller, 104, fromSeller.Slot});
    if (!err) err = w.trade(seller, 6, {0, 10, 0, 0});
    if (!err) err = w.trade(buyer, 4, {characterIdentity, buyer, 104, fromBuyer.Slot});
    if (!err) err = w.trade(buyer, 6, {0, 10, 0, 0});
    if (!err) err = w.trade(buyer, 1);
    if (!err) err = w.trade(seller, 1);
    if (!err && (w.clients.at(seller)->trade || std::ranges::find(w.inventory(seller).Items, fromBuyer.ID,
                                                                  &ownedItem::ID) == w.inventory(seller).Items.end()))
      err = error("a trade did not complete");
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    ++completed;
  }
  if (totals() != before) state.SkipWithError("credits or items were not conserved");
  state.SetItemsProcessed(completed);
}

// One unit bought, the unit of the round before sold back in the same settlement.
void BM_ShopPurchase(benchmark::State& state) {
  tradeWorld& w = shared();
  std::int64_t completed = 0;
  const auto lastBought = [&]() -> const ownedItem* {
    const auto& items = w.inventory(seller).Items;
    auto it = std::ranges::find(items, goodsTemplate, &ownedItem::Template);
    return it == items.end() ? nullptr : &*it;
  };
  for (auto _ : state) {
    const ownedItem* sold = lastBought();
    const std::uint32_t soldID = sold ? sold->ID : 0;
    error err = w.useShop(seller);
    if (!err && !w.clients.at(seller)->shop) err = error("the shop did not open");
    if (!err && sold) err = w.trade(seller, 4, {characterIdentity, seller, 104, sold->Slot});
    if (!err) err = w.trade(seller, 4, {shopIdentity, machineID, 111, 0});
    if (!err) err = w.trade(seller, 1);
    const ownedItem* bought = lastBought();
    if (!err && (w.clients.at(seller)->shop || !bought || bought->ID == soldID))
      err = error("a purchase did not complete");
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    ++completed;
  }
  state.SetItemsProcessed(completed);
}

void BM_TwoItemStoreWrites(benchmark::State& state) {
  tradeWorld& w = shared();
  for (auto _ : state) {
    error err = w.moveOne(seller);
    if (!err) err = w.moveOne(buyer);
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OneItemStoreWrite(benchmark::State& state) {
  tradeWorld& w = shared();
  for (auto _ : state) {
    if (error err = w.moveOne(buyer)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace qv

BENCHMARK(qv::BM_PlayerTrade)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_ShopPurchase)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_TwoItemStoreWrites)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_OneItemStoreWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
