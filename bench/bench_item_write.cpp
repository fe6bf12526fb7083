// What the read-back of an item write costs. One item move of a player
// holding 50 items (30 carried, 10 in a backpack, 10 in the bank), two ways
// in the same run:
//   BM_MoveThroughWriteItemStore  writeItemStore: snapshot, validation,
//                                 preparation, the write with its read-back,
//                                 the commit (fsync) and the application;
//   BM_MoveWithoutReadBack        the same path and statements, the write
//                                 phase alone.
// And the transaction alone, rolled back (no fsync), prepared outside the
// timing: BM_PersistWithReadBack beside BM_PersistWithoutReadBack.
// And the move as its client asks for it: BM_MoveThroughHandleInventory
// hands the 36-byte move message to handleInventory, which checks it,
// stores the one changed location row with its read-back and echoes it.
// And a bank deposit as its client asks for it: BM_BankDepositThroughHandleInventory
// hands the move of item 30 into the open bank to handleInventory (a client
// of the later layout, whose bank session is in reach), which checks the
// session and the item, picks the bank's lowest free slot and stores the one
// changed location row; the withdrawal that brings the item back for the
// next round is not timed.
// Items per second are moves per second; the ratio of the pairs is the cost.
#include "gamedata/load.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/handlers.hpp"
#include "protocol/bytes.hpp"
#include "items/inventory.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/item_write.hpp"

#include "../tests/support/ready_client.hpp"
#include "../tests/support/scripted_conn.hpp"
#include "../tests/world/item_templates.hpp"
#include "bench_world.hpp"

#include <benchmark/benchmark.h>

namespace qv {
namespace {

// A zone over a fresh world holding player 7 with its 50 items stored.
struct moveWorld {
  benchWorld bw;
  gameContent content;
  std::unique_ptr<server> zone;
  std::shared_ptr<character> player;
  playerInventory inv;
  bool moved = false;

  moveWorld() {
    addItemTemplate(content, backpackTemplate, 51017, 0x9);
    addPlainTemplate(content);
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    worldServices services;
    services.db = bw.world.db;
    services.databaseWriter = bw.writer;
    services.statTables = tables;
    services.content = &content;
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    player = std::make_shared<character>();
    player->id = 7;
    player->name = "Mover";
    player->rotation = {0, 0, 0, 1};
    player->appearance = 1 << 4;
    player->level = 1;
    player->profession = 1;
    player->savedProfile.ID = 7;
    zone->characters[7] = player;

    inv.LastID = 50;
    inv.Items.push_back(backpack(1, 64));
    for (std::uint32_t id = 2; id <= 30; ++id) inv.Items.push_back(plain(id, 63 + id));
    for (std::uint32_t id = 31; id <= 40; ++id) inv.Containers[1].push_back(plain(id, id - 31));
    for (std::uint32_t id = 41; id <= 50; ++id) inv.Bank.push_back(plain(id, id - 41));
    if (auto err = commit(inv, true)) throw std::runtime_error(err.message());
  }

  // The inventory with item 30 moved between slots 93 and 92 (92 is free
  // once item 29 went to the backpack's last slot).
  playerInventory next() const {
    playerInventory out = inv;
    for (auto& i : out.Items)
      if (i.ID == 30) i.Slot = moved ? 93 : 92;
    return out;
  }

  error commit(const playerInventory& to, bool readBack) {
    auto store = itemStoreOf(*zone, *player, to);
    if (!store) return store.error();
    error err;
    if (readBack) {
      err = writeItemStore(*zone, *store);
    } else {
      // writeItemStore's path with the write phase alone.
      if ((err = validate(content, *store))) return err;
      auto w = prepareItemWrite(*zone, *store);
      if (!w) return w.error();
      databaseWriteFn write([&](transaction& tx) { return writeItemChanges(tx, *w); });
      if ((err = zone->databaseWriter.commit(write))) return err;
      err = applyItemWrite(*zone, *store, *w);
    }
    if (err) return err;
    player->inventory = box<playerInventory>::of(to);
    inv = to;
    moved = !moved;
    return {};
  }
};

moveWorld& shared() {
  static moveWorld w;
  return w;
}

void prepareShared() {
  static bool once = [] {
    moveWorld& w = shared();
    // Free slot 92: item 29 goes to the backpack's last slot.
    playerInventory to = w.inv;
    std::erase_if(to.Items, [](const ownedItem& i) { return i.ID == 29; });
    to.Containers[1].push_back(plain(29, 20));
    if (auto err = w.commit(to, true)) throw std::runtime_error(err.message());
    w.moved = false;
    return true;
  }();
  (void)once;
}

void moveLoop(benchmark::State& state, bool readBack) {
  prepareShared();
  moveWorld& w = shared();
  for (auto _ : state) {
    if (auto err = w.commit(w.next(), readBack)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void persistLoop(benchmark::State& state, bool readBack) {
  prepareShared();
  moveWorld& w = shared();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = itemStoreOf(*w.zone, *w.player, w.next());
    auto prepared = store ? prepareItemWrite(*w.zone, *store) : result<itemWrite>(fail(store.error()));
    state.ResumeTiming();
    if (!prepared) {
      state.SkipWithError(prepared.error().message().c_str());
      break;
    }
    auto tx = w.zone->db->begin();
    error err = tx ? (readBack ? prepared->persist(*tx) : writeItemChanges(*tx, *prepared)) : tx.error();
    if (tx) (void)tx->rollback();
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Item 30 back and forth between slots 93 and 92 through the message handler.
void BM_MoveThroughHandleInventory(benchmark::State& state) {
  prepareShared();
  moveWorld& w = shared();
  static const std::shared_ptr<worldClient> client = [&w] {
    auto c = readyClient(7, std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{}), false);
    w.player->health = 1;
    w.zone->clients[7] = c;
    return c;
  }();
  std::vector<std::uint8_t> message(36);
  for (auto _ : state) {
    const std::uint32_t from = w.moved ? 92 : 93, to = w.moved ? 93 : 92;
    const std::uint32_t words[] = {0x47537A24, 50000, 7, 0, 104, from, 50000, 7, to};
    for (std::size_t i = 0; i < 9; ++i) putU32(message, 4 * i, words[i]);
    if (auto err = handleInventory(*w.zone, client, message)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    w.inv = *w.player->inventory;
    w.moved = !w.moved;
  }
  if (w.inv.Items.back().Slot != (w.moved ? 92u : 93u)) state.SkipWithError("a move was not carried out");
  state.SetItemsProcessed(state.iterations());
}

// Item 30 into the bank and, untimed, back to the general inventory.
void BM_BankDepositThroughHandleInventory(benchmark::State& state) {
  prepareShared();
  moveWorld& w = shared();
  auto client = readyClient(7, std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{}), true);
  client->bank = box<bankSession>::of(bankSession{.playfield = w.player->playfield, .position = w.player->position});
  w.player->health = 1;
  w.zone->clients[7] = client;
  std::vector<std::uint8_t> message(36);
  const auto send = [&](std::initializer_list<std::uint32_t> words) {
    std::size_t at = 0;
    for (std::uint32_t word : words) putU32(message, 4 * at++, word);
    return handleInventory(*w.zone, client, message);
  };
  const auto slotOf30 = [&] {
    for (const ownedItem& i : w.player->inventory->Items)
      if (i.ID == 30) return i.Slot;
    return 0u;
  };
  std::int64_t deposits = 0;
  for (auto _ : state) {
    const std::uint32_t from = slotOf30();
    if (auto err = send({0x47537A24, 50000, 7, 0, 104, from, 57005, 7, 0})) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    const auto banked = std::ranges::find(w.player->inventory->Bank, 30u, &ownedItem::ID);
    if (banked == w.player->inventory->Bank.end()) {
      state.SkipWithError("a deposit was not carried out");
      break;
    }
    ++deposits;
    error err = send({0x47537A24, 50000, 7, 0, 105, banked->Slot, 50000, 7, 111});
    if (!err && slotOf30() == 0) err = error("a withdrawal was not carried out");
    state.ResumeTiming();
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  w.inv = *w.player->inventory;
  w.moved = slotOf30() == 92;
  state.SetItemsProcessed(deposits);
}

void BM_MoveThroughWriteItemStore(benchmark::State& state) { moveLoop(state, true); }
void BM_MoveWithoutReadBack(benchmark::State& state) { moveLoop(state, false); }
void BM_PersistWithReadBack(benchmark::State& state) { persistLoop(state, true); }
void BM_PersistWithoutReadBack(benchmark::State& state) { persistLoop(state, false); }

}  // namespace
}  // namespace qv

BENCHMARK(qv::BM_MoveThroughHandleInventory)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_BankDepositThroughHandleInventory)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_MoveThroughWriteItemStore)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_MoveWithoutReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_PersistWithReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);
BENCHMARK(qv::BM_PersistWithoutReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

BENCHMARK_MAIN();
