// The inventory over the wire with the real executable: stored characters
// with items and credentials move, delete, drop and wield items; what the
// server answered is what the database holds after the stop. And the same
// moves while the server is killed again and again: every answered move
// survives, no item is lost or doubled.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace qv::testing {
namespace {

constexpr std::uint32_t itemMove = 0x47537A24;
constexpr std::uint32_t itemDrop = 0x3A243F41;
constexpr std::uint32_t characterAction = 0x5E477770;
constexpr std::uint32_t feedback = 0x5F4B442A;
constexpr std::uint32_t weaponDescription = 0x3B1D2268;
constexpr std::uint32_t inventoryPacker = 5, watcher = 6;

std::uint32_t inventoryWord(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }
std::array<std::uint32_t, 5> body(const packetBytes& p) {
  return {inventoryWord(p, 0), inventoryWord(p, 1), inventoryWord(p, 2), inventoryWord(p, 3), inventoryWord(p, 4)};
}

struct InventoryE2E : worldE2E {
  // A stored character on playfield 705 with the password "lantern" and the
  // given items (id, type, template, quality, slot).
  void seed(database& db, std::uint32_t id, const std::string& name,
            const std::vector<std::array<std::uint32_t, 5>>& items) {
    storeCharacter(db, id, name, "lantern",
                   {{"playfield", 705}, {"level", 20}, {"profession", 1}, {"appearance_breed", 1}});
    for (const auto& [item, type, templ, quality, slot] : items) storeItem(db, item, type, templ, quality, id, slot);
    ASSERT_FALSE(db.exec("UPDATE world SET last_item_id = max(last_item_id, 100) WHERE id = 1"));
  }

  // Logs in with the character's credentials, selects it and joins: the
  // client is ready once this returns.
  gameClient enter(std::uint32_t id, const std::string& name) {
    gameClient conversation = selectAlone(id, name, "lantern");
    gameClient c = joinWorld(id);
    readUntil(c, gameTimeMessage, id);
    EXPECT_FALSE(c.send(gameFrame(characterReadyMessage, id, "")));
    return c;
  }

  std::string storedAt(database& db, std::uint32_t item) {
    auto row = db.queryValue<std::string>(
        "SELECT coalesce(player_id, 0) || ':' || slot FROM item_locations WHERE item_id = ?", item);
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? **row : "";
  }

  // Reads the client's game messages until `done` holds for one; every
  // message up to it is answered.
  template <typename F>
  std::vector<packetBytes> readFor(gameClient& c, F done) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "the awaited message did not come\n" << server->output();
        return out;
      }
      if (!isGame(*p)) continue;
      out.push_back(*p);
      if (done(*p)) return out;
    }
  }
};

TEST_F(InventoryE2E, MovesDeletesDropsAndWieldingAreAnsweredAndStored) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    // The packer: a vest to move (1), the Lantern Pike to wield (2), a vest
    // to delete (3), a vest that fits no weapon slot (4). The watcher holds
    // item 5 in its slot 71.
    seed(*db, inventoryPacker, "Packer",
         {{1, 51022, 300003, 1, 64}, {2, 51018, 300001, 1, 65}, {3, 51022, 300003, 1, 66}, {4, 51022, 300003, 1, 67}});
    seed(*db, watcher, "Watcher", {{5, 51022, 300003, 1, 71}});
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient a = enter(inventoryPacker, "Packer");
  gameClient b = enter(watcher, "Watcher");
  const auto from = [&](std::uint32_t page, std::uint32_t slot, std::uint32_t to) {
    return gameFrame(itemMove, inventoryPacker, words({page, slot, characterIdentity, inventoryPacker, to}));
  };
  const auto isEcho = [](std::uint32_t source, std::uint32_t to) {
    return [=](const packetBytes& p) {
      return typeOf(p) == itemMove && aboutOf(p) == inventoryPacker && inventoryWord(p, 1) == source &&
             inventoryWord(p, 4) == to;
    };
  };

  // A move inside the general inventory is echoed.
  ASSERT_FALSE(a.send(from(104, 64, 70)));
  auto got = readFor(a, isEcho(64, 70));
  EXPECT_EQ(body(got.back()), (std::array<std::uint32_t, 5>{104, 64, characterIdentity, inventoryPacker, 70}));

  // A delete is echoed.
  ASSERT_FALSE(a.send(gameFrame(characterAction, inventoryPacker, words({112, 104, 66, 0, 0}))));
  got = readFor(a, [](const packetBytes& p) { return typeOf(p) == characterAction && inventoryWord(p, 0) == 112; });
  EXPECT_EQ(body(got.back()), (std::array<std::uint32_t, 5>{112, 104, 66, 0, 0}));

  // A drop is refused: the item is put back and the text shown.
  ASSERT_FALSE(a.send(gameFrame(itemDrop, inventoryPacker, words({104, 70, 0, 0, 0}))));
  got = readFor(a, [](const packetBytes& p) { return typeOf(p) == feedback; });
  const std::string refused = "You are not able to drop this item.";
  ASSERT_GE(got.back().size(), 40 + refused.size());
  EXPECT_EQ(inventoryWord(got.back(), 0), refused.size());
  EXPECT_EQ(std::string(got.back().begin() + 40, got.back().begin() + 40 + refused.size()), refused);

  // An item it does not own (the watcher's slot 71 is empty for the packer)
  // is emptied on its side; an item onto a slot it does not fit is put back.
  ASSERT_FALSE(a.send(from(104, 71, 72)));
  got = readFor(a, [](const packetBytes& p) { return typeOf(p) == characterAction && inventoryWord(p, 0) == 112; });
  EXPECT_EQ(body(got.back()), (std::array<std::uint32_t, 5>{112, 104, 71, 0, 0}));
  ASSERT_FALSE(a.send(from(104, 67, 6)));
  got = readFor(a, isEcho(64, 67));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(body(got[got.size() - 2]), (std::array<std::uint32_t, 5>{104, 67, characterIdentity, inventoryPacker, 64}));

  // Wielding the pike waits for its delay; a move during the wait is put
  // back at once, then the wield is answered: the pike leaves the inventory
  // view, the move is echoed, and the watcher sees the pike described.
  ASSERT_FALSE(a.send(from(104, 65, 6)));
  ASSERT_FALSE(a.send(from(104, 70, 72)));
  got = readFor(a, isEcho(65, 6));
  std::vector<std::uint32_t> order;
  for (const auto& p : got) {
    if (typeOf(p) == removalMessage && getBE32(p, 24) == 51018 && aboutOf(p) == 2) order.push_back(1);
    if (isEcho(70, 64)(p)) order.push_back(2);
    if (isEcho(65, 6)(p)) order.push_back(3);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 3}));
  got = readFor(b, [](const packetBytes& p) { return typeOf(p) == weaponDescription && aboutOf(p) == 2; });
  EXPECT_EQ(getBE32(got.back(), 24), 51018u);
  EXPECT_EQ(inventoryWord(got.back(), 2), inventoryPacker);

  a.close();
  b.close();
  login->close();
  server->sendSignal(SIGINT);
  const auto ended = server->wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended && ended->status && *ended->status == 0) << server->output();
  server.reset();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(storedAt(*db, 1), "5:70");
  EXPECT_EQ(storedAt(*db, 2), "5:6");
  EXPECT_EQ(storedAt(*db, 3), "");
  EXPECT_EQ(storedAt(*db, 4), "5:67");
  EXPECT_EQ(storedAt(*db, 5), "6:71");
  auto deleted = db->queryValue<std::int64_t>("SELECT count(*) FROM items WHERE id = 3");
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(**deleted, 0);
}

// The item store's crash test driven over the wire: a client moves items as
// fast as the server answers while the server is killed (SIGKILL) at a
// random moment, 20 times (QV_INVENTORY_KILL_ROUNDS=<n> runs more by hand).
// After each kill the database holds every answered move, and at most the
// one move still unanswered besides; every item lies in exactly one slot.
TEST_F(InventoryE2E, EveryAnsweredMoveSurvivesAKill) {
  constexpr std::uint32_t items = 10;
  makeWorld();
  std::map<std::uint32_t, std::uint32_t> answered;  // item to slot, as the server last answered
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    std::vector<std::array<std::uint32_t, 5>> seeded;
    for (std::uint32_t id = 1; id <= items; ++id) {
      seeded.push_back({id, 51022, 300003, 1, 63 + id});
      answered[id] = 63 + id;
    }
    seed(*db, inventoryPacker, "Packer", seeded);
    ASSERT_FALSE(db->close());
  }
  int rounds = 20;
  if (const char* n = std::getenv("QV_INVENTORY_KILL_ROUNDS")) rounds = std::max(1, std::atoi(n));
  std::mt19937 rng(20261215);
  std::size_t moves = 0;
  for (int round = 0; round < rounds; ++round) {
    start();
    ASSERT_TRUE(server);
    gameClient a = enter(inventoryPacker, "Packer");
    const int lifetime = 200 + static_cast<int>(rng() % 1000);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> unanswered;  // item, slot
    killDuring(std::chrono::milliseconds(lifetime), [&] {
      for (bool alive = true; alive;) {
        std::vector<std::uint32_t> free;
        for (std::uint32_t s = 64; s <= 93; ++s)
          if (std::ranges::none_of(answered, [s](const auto& e) { return e.second == s; })) free.push_back(s);
        const std::uint32_t item = 1 + static_cast<std::uint32_t>(rng() % items);
        const std::uint32_t from = answered[item], to = free[rng() % free.size()];
        unanswered = {item, to};
        if (a.send(gameFrame(itemMove, inventoryPacker, words({104, from, characterIdentity, inventoryPacker, to}))))
          break;
        for (;;) {
          auto p = a.readPacket(std::chrono::seconds(20));
          if (!p || p->empty()) {
            alive = false;
            break;
          }
          if (!isGame(*p) || typeOf(*p) != itemMove) continue;
          ASSERT_EQ(body(*p), (std::array<std::uint32_t, 5>{104, from, characterIdentity, inventoryPacker, to}))
              << "only the echo of the move answers it";
          answered[item] = to;
          unanswered.reset();
          ++moves;
          break;
        }
      }
    });
    ASSERT_FALSE(server) << "the round ended with the server gone";

    auto db = openWorld();
    ASSERT_TRUE(db);
    std::map<std::uint32_t, std::uint32_t> stored;
    ASSERT_FALSE(db->forEach(
        "SELECT item_id, slot FROM item_locations WHERE player_id = ? AND reclaim_at IS NULL",
        [&](const statement& row) -> error {
          std::uint32_t id = 0, slot = 0;
          if (error err = row.scan(id, slot)) return err;
          stored[id] = slot;
          return {};
        },
        inventoryPacker));
    auto all = db->queryValue<std::int64_t>("SELECT count(*) FROM item_locations");
    ASSERT_TRUE(all && *all);
    EXPECT_EQ(**all, items) << "round " << round << ": no item lies anywhere else";
    if (stored != answered && unanswered) {
      // The move the kill cut off may have committed before it.
      auto ahead = answered;
      ahead[unanswered->first] = unanswered->second;
      if (stored == ahead) answered = ahead;
    }
    ASSERT_EQ(stored, answered) << "round " << round;
    ASSERT_FALSE(db->close());
  }
  EXPECT_GT(moves, 0u);
  RecordProperty("answered_moves", static_cast<int>(moves));
}

}  // namespace
}  // namespace qv::testing
