// Trades over the wire with the real executable: two later-layout clients
// standing 3 apart swap an item each and credits; both are told, and the
// database holds the swap after the stop. A trade broken off by a
// disconnect leaves both as they were. A shop machine sells an item for
// credits and refuses a player without them; a crowd of forty using it at
// once has every use answered. Trades under repeated kills never lose or
// double an item or a credit.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <functional>
#include <thread>

namespace qv::testing {
namespace {

constexpr std::uint32_t tradeType = 0x36284F6E;
constexpr std::uint32_t tradeStatType = 0x2B333D6E;
constexpr std::uint32_t seller = 5, buyer = 6;
// Where the later layout puts the message type, its subject and its body.
constexpr std::size_t tradeTypeAt = 16, tradeAboutAt = 24, tradeBodyAt = 29;

std::string tradeWords(std::initializer_list<std::uint32_t> ws) {
  std::string out = be32(1);
  for (std::uint32_t w : ws) out += be32(w);
  return out;
}
bool isTrade(const packetBytes& p, std::uint32_t action) {
  return getBE32(p, tradeTypeAt) == tradeType && laterWord(p, 1) == action;
}

struct TradeE2E : worldE2E {
  void seed(database& db, std::uint32_t id, const std::string& name, float x, std::uint32_t credits,
            std::uint32_t item) {
    storeCharacter(db, id, name, "lantern",
                   {{"playfield", 705},
                    {"level", 20},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"position_x", static_cast<double>(x)}});
    ASSERT_FALSE(db.exec("UPDATE players SET credits = ? WHERE id = ?", credits, id));
    storeItem(db, item, 51022, 300003, 1, id, 64);
  }

  // A character beside the first shop machine of 705 with no items.
  void seedShopper(database& db, std::uint32_t id, const std::string& name, float x, std::uint32_t credits) {
    storeCharacter(db, id, name, "lantern",
                   {{"playfield", 705},
                    {"level", 20},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"position_x", static_cast<double>(x)},
                    {"position_y", 16.0},
                    {"position_z", 383.0}});
    ASSERT_FALSE(db.exec("UPDATE players SET credits = ? WHERE id = ?", credits, id));
  }

  // Logs in with the character's credentials and joins as a later-layout
  // client; ready once this returns.
  gameClient enter(std::uint32_t id, const std::string& name) {
    gameClient conversation = selectAlone(id, name, "lantern");
    gameClient c = joinWorld(id, laterLayoutMark);
    (void)readLater(c, [&](const packetBytes& p) {
      return getBE32(p, tradeTypeAt) == gameTimeMessage && getBE32(p, tradeAboutAt) == id;
    });
    EXPECT_FALSE(c.send(laterFrame(characterReadyMessage, id, "")));
    return c;
  }
  static packetBytes trade(std::uint32_t id, std::initializer_list<std::uint32_t> ws) {
    return laterFrame(tradeType, id, tradeWords(ws));
  }

  // The client's game messages up to and including the first that `done` takes.
  std::vector<packetBytes> readLater(gameClient& c, const std::function<bool(const packetBytes&)>& done) {
    std::vector<packetBytes> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty() || std::chrono::steady_clock::now() > deadline) {
        std::string seen;
        for (const auto& m : out) seen += fmt::format(" {:08X}/{}", getBE32(m, tradeTypeAt), getBE32(m, tradeAboutAt));
        ADD_FAILURE() << "the awaited message did not come (" << (p ? "late" : p.error().message())
                      << "); seen:" << seen << "\n"
                      << server->output();
        return out;
      }
      if (p->size() < tradeBodyAt || getBE16(*p, 2) != gamePacket) continue;
      out.push_back(*p);
      if (done(*p)) return out;
    }
  }
  std::vector<packetBytes> readTrade(gameClient& c, std::uint32_t action) {
    return readLater(c, [&](const packetBytes& p) { return isTrade(p, action); });
  }

  std::int64_t value(database& db, const std::string& sql, std::uint32_t id) {
    auto row = db.queryValue<std::int64_t>(sql, id);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? **row : -1;
  }
};

TEST_F(TradeE2E, TwoPlayersSwapItemsAndCreditsAndADisconnectLeavesBothAsTheyWere) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    seed(*db, seller, "Seller", 960, 1000, 1);
    seed(*db, buyer, "Buyer", 963, 50, 2);
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient a = enter(seller, "Seller");
  gameClient b = enter(buyer, "Buyer");
  // The buyer's ready message travels on its own connection, and no trade
  // opens with a player still loading: the seller waits until it is told the
  // buyer is ready.
  (void)readLater(a, [](const packetBytes& p) {
    return getBE32(p, tradeTypeAt) == characterReadyMessage && getBE32(p, tradeAboutAt) == buyer;
  });

  // The seller opens, offers its item (slot 64, 48 in the later numbering)
  // and 300 credits; the buyer offers its item; both accept.
  ASSERT_FALSE(a.send(trade(seller, {0, characterIdentity, buyer, 0, 0})));
  (void)readTrade(a, 0);
  (void)readTrade(b, 0);
  ASSERT_FALSE(a.send(trade(seller, {4, characterIdentity, seller, 104, 48})));
  (void)readTrade(a, 4);
  (void)readTrade(b, 4);
  ASSERT_FALSE(a.send(trade(seller, {6, 0, 300, 0, 0})));
  (void)readTrade(a, 6);
  (void)readTrade(b, 6);
  ASSERT_FALSE(b.send(trade(buyer, {4, characterIdentity, buyer, 104, 48})));
  (void)readTrade(b, 4);
  (void)readTrade(a, 4);
  ASSERT_FALSE(b.send(trade(buyer, {1, 0, 0, 0, 0})));
  (void)readTrade(a, 1);
  ASSERT_FALSE(a.send(trade(seller, {1, 0, 0, 0, 0})));
  for (auto [c, credits] : {std::pair{&a, 700u}, std::pair{&b, 350u}}) {
    // Regeneration sends its nano stat every period, so other stats may come
    // first: the credits stat follows both completions.
    const auto got = readLater(
        *c, [](const packetBytes& p) { return getBE32(p, tradeTypeAt) == tradeStatType && laterWord(p, 0) == 61; });
    std::size_t completions = 0;
    for (const auto& p : got) completions += isTrade(p, 3);
    EXPECT_EQ(completions, 2u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(laterWord(got.back(), 0), 61u);
    EXPECT_EQ(laterWord(got.back(), 1), credits);
  }

  // A second trade: the buyer's connection ends before anyone accepts.
  ASSERT_FALSE(a.send(trade(seller, {0, characterIdentity, buyer, 0, 0})));
  (void)readTrade(a, 0);
  (void)readTrade(b, 0);
  ASSERT_FALSE(a.send(trade(seller, {4, characterIdentity, seller, 104, 48})));  // the item it received
  (void)readTrade(a, 4);
  ASSERT_FALSE(a.send(trade(seller, {6, 0, 700, 0, 0})));
  (void)readTrade(a, 6);
  (void)readTrade(b, 6);
  b.close();
  (void)readTrade(a, 2);

  a.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const std::string owner = "SELECT player_id FROM item_locations WHERE item_id = ?";
  EXPECT_EQ(value(*db, owner, 1), buyer);
  EXPECT_EQ(value(*db, owner, 2), seller);
  const std::string credits = "SELECT credits FROM players WHERE id = ?";
  EXPECT_EQ(value(*db, credits, seller), 700);
  EXPECT_EQ(value(*db, credits, buyer), 350);
  EXPECT_EQ(value(*db, "SELECT count(*) FROM item_locations WHERE item_id <= ?", 2), 2);
}

// A shop machine over the wire: using it opens the shop (reply, machine,
// stock, trade messages); one ration bar (a priced entry that is always in
// stock) is bought and paid for; a player without credits is refused it.
TEST_F(TradeE2E, AShopSellsAnItemForCreditsAndRefusesAPurchaseWithoutThem) {
  constexpr std::uint32_t shopper = 5, pauper = 6, machine = 3221225729u;
  constexpr std::uint32_t useType = 0x52526858, machineType = 0x7F544905, stockType = 0x58362220;
  constexpr std::uint32_t shopIdentity = 51035, ration = 300020;
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    seedShopper(*db, shopper, "Shopper", 420, 1'000'000);
    seedShopper(*db, pauper, "Pauper", 421, 0);
    ASSERT_FALSE(db->close());
  }
  start();
  gameClient a = enter(shopper, "Shopper");
  gameClient b = enter(pauper, "Pauper");

  // Opens the shop for the client; the ration's stock index.
  const auto open = [&](gameClient& c, std::uint32_t id) -> std::uint32_t {
    EXPECT_FALSE(c.send(laterFrame(useType, id,
                                   be32(0) + be32(1) + be32(3) + be32(1) + be32(characterIdentity) + be32(id) +
                                       be32(shopIdentity) + be32(machine))));
    const auto got =
        readLater(c, [&](const packetBytes& p) { return isTrade(p, 0) && getBE32(p, tradeAboutAt) == id; });
    std::uint32_t reply = 0, index = 0;
    bool shown = false, listed = false;
    for (const auto& p : got) {
      const std::uint32_t type = getBE32(p, tradeTypeAt);
      if (type == useType) reply = laterWord(p, 0);
      if (type == machineType && getBE32(p, tradeAboutAt) == machine) shown = true;
      if (type != stockType) continue;
      const std::uint32_t entries = laterWord(p, 0) / 1009 - 1;
      for (std::uint32_t i = 0; i < entries && !listed; ++i) {
        listed = laterWord(p, 1 + 3 * i) == ration;
        index = i;
      }
    }
    EXPECT_EQ(reply, 1u) << "the use is granted";
    EXPECT_TRUE(shown) << "the machine is shown";
    EXPECT_TRUE(listed) << "the ration is in stock";
    return index;
  };

  const std::uint32_t index = open(a, shopper);
  ASSERT_FALSE(a.send(trade(shopper, {4, shopIdentity, machine, 111, index})));
  (void)readTrade(a, 4);
  ASSERT_FALSE(a.send(trade(shopper, {1, 0, 0, 0, 0})));
  const auto settled = readLater(
      a, [](const packetBytes& p) { return getBE32(p, tradeTypeAt) == tradeStatType && laterWord(p, 0) == 61; });
  ASSERT_FALSE(settled.empty());
  EXPECT_TRUE(std::ranges::any_of(settled, [](const packetBytes& p) { return isTrade(p, 3); }));
  const std::uint32_t left = laterWord(settled.back(), 1);
  EXPECT_LT(left, 1'000'000u) << "the item is paid for";

  ASSERT_FALSE(b.send(trade(pauper, {4, shopIdentity, machine, 111, open(b, pauper)})));
  const auto refused = readLater(b, [](const packetBytes& p) { return isTrade(p, 2) || isTrade(p, 4); });
  ASSERT_FALSE(refused.empty());
  EXPECT_TRUE(isTrade(refused.back(), 2)) << "a purchase without the credits aborts the session";

  a.close();
  b.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  const std::string credits = "SELECT credits FROM players WHERE id = ?";
  EXPECT_EQ(value(*db, credits, shopper), left);
  EXPECT_EQ(value(*db, credits, pauper), 0);
  const std::string owned = "SELECT count(*) FROM item_locations WHERE player_id = ?";
  EXPECT_EQ(value(*db, owned, shopper), 1);
  EXPECT_EQ(value(*db, owned, pauper), 0);
  EXPECT_EQ(value(*db, "SELECT i.template FROM items i JOIN item_locations l ON l.item_id = i.id WHERE l.player_id = ?",
                  shopper),
            ration);
}

// Trades while the server is killed (SIGKILL) at a random moment, 20 times
// (QV_TRADE_KILL_ROUNDS=<n> runs more by hand). Both players hold three items
// and always trade the one in their first slot, plus credits both ways; after
// each kill every item lies in exactly one place, each player holds three,
// and the credits add up to what they were.
TEST_F(TradeE2E, NoItemOrCreditIsLostOrDoubledWhenTheServerIsKilledDuringTrades) {
  constexpr std::uint32_t totalCredits = 200'000;
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    seed(*db, seller, "Seller", 960, totalCredits / 2, 1);
    seed(*db, buyer, "Buyer", 963, totalCredits / 2, 4);
    for (std::uint32_t slot : {65u, 66u}) {
      storeItem(*db, slot - 63, 51022, 300003, 1, seller, slot);
      storeItem(*db, slot - 60, 51022, 300003, 1, buyer, slot);
    }
    ASSERT_FALSE(db->close());
  }
  int rounds = 20;
  if (const char* n = std::getenv("QV_TRADE_KILL_ROUNDS")) rounds = std::max(1, std::atoi(n));
  std::mt19937 rng(20261215);
  std::size_t trades = 0;
  // Whether the message came before the stream ended; no failure when it did not.
  const auto await = [](gameClient& c, std::uint32_t action, std::uint32_t about, bool stat = false) {
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) return false;
      if (p->size() < tradeBodyAt || getBE16(*p, 2) != gamePacket) continue;
      if (stat ? getBE32(*p, tradeTypeAt) == tradeStatType && laterWord(*p, 0) == 61
               : isTrade(*p, action) && getBE32(*p, tradeAboutAt) == about)
        return true;
    }
  };
  for (int round = 0; round < rounds; ++round) {
    start();
    ASSERT_TRUE(server);
    gameClient a = enter(seller, "Seller");
    gameClient b = enter(buyer, "Buyer");
    (void)readLater(a, [](const packetBytes& p) {
      return getBE32(p, tradeTypeAt) == characterReadyMessage && getBE32(p, tradeAboutAt) == buyer;
    });
    const int lifetime = 200 + static_cast<int>(rng() % 1000);
    killDuring(std::chrono::milliseconds(lifetime), [&] {
      // Each side's first slot is 48 in the later numbering; what it receives
      // lands there again.
      while (!a.send(trade(seller, {0, characterIdentity, buyer, 0, 0})) && await(a, 0, seller) &&
             await(b, 0, seller) && !a.send(trade(seller, {4, characterIdentity, seller, 104, 48})) &&
             await(a, 4, seller) && !b.send(trade(buyer, {4, characterIdentity, buyer, 104, 48})) &&
             await(b, 4, buyer) && !a.send(trade(seller, {6, 0, 3, 0, 0})) && await(a, 6, seller) &&
             !b.send(trade(buyer, {6, 0, 2, 0, 0})) && await(b, 6, buyer) && !b.send(trade(buyer, {1, 0, 0, 0, 0})) &&
             await(a, 1, seller) && !a.send(trade(seller, {1, 0, 0, 0, 0})) && await(a, 0, 0, true) &&
             await(b, 0, 0, true))
        ++trades;
    });
    ASSERT_FALSE(server) << "the round ended with the server gone";

    auto db = openWorld();
    ASSERT_TRUE(db);
    std::map<std::uint32_t, int> places;
    std::map<std::uint32_t, int> held;
    ASSERT_FALSE(db->forEach("SELECT item_id, player_id FROM item_locations WHERE player_id IN (5, 6) OR item_id <= 6",
                             [&](const statement& row) -> error {
                               std::uint32_t item = 0, player = 0;
                               if (error err = row.scan(item, player)) return err;
                               ++places[item];
                               ++held[player];
                               return {};
                             }));
    EXPECT_EQ(places.size(), 6u) << "round " << round;
    for (const auto& [item, n] : places) EXPECT_EQ(n, 1) << "round " << round << ": item " << item;
    EXPECT_EQ(held, (std::map<std::uint32_t, int>{{seller, 3}, {buyer, 3}})) << "round " << round;
    EXPECT_EQ(value(*db, "SELECT sum(credits) FROM players WHERE id IN (5, ?)", buyer), totalCredits)
        << "round " << round;
    ASSERT_FALSE(db->close());
  }
  EXPECT_GT(trades, 0u);
  RecordProperty("completed_trades", static_cast<int>(trades));
}

// A crowd at one shop machine: 40 later-layout clients in reach use it over
// and over at once. Every use is answered (granted, or refused with 2), and
// every granted use opens the shop with the machine, its stock and the two
// trade messages; no use goes unanswered.
TEST_F(TradeE2E, EveryUseOfACrowdedShopMachineIsAnsweredAndEveryGrantedOneOpensTheShop) {
  constexpr std::uint32_t machine = 3221225729u;  // 705 at (420, 16, 380)
  constexpr std::uint32_t useType = 0x52526858, machineType = 0x7F544905, stockType = 0x58362220;
  constexpr std::uint32_t shopIdentity = 51035, firstShopper = 11;
  constexpr int shoppers = 40;
  constexpr std::uint32_t usesEach = 17, burst = 8;
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    // In a row 3 from the machine, each within its reach of 5.
    for (int i = 0; i < shoppers; ++i)
      seedShopper(*db, firstShopper + i, fmt::format("Crowd{}", i), 417.0f + 0.15f * static_cast<float>(i), 1'000'000);
    ASSERT_FALSE(db->close());
  }
  start();
  std::vector<gameClient> clients;
  clients.reserve(shoppers);
  for (int i = 0; i < shoppers; ++i) clients.push_back(enter(firstShopper + i, fmt::format("Crowd{}", i)));
  ASSERT_FALSE(HasFailure());

  struct tally {
    int granted = 0, refused = 0, unanswered = 0, incomplete = 0, bought = 0;
    double slowest = 0;
    std::string firstMiss;
  };
  std::vector<tally> tallies(shoppers);
  std::vector<std::thread> crowd;
  for (int i = 0; i < shoppers; ++i) {
    crowd.emplace_back([&, i] {
      const std::uint32_t id = firstShopper + i;
      gameClient& c = clients[static_cast<std::size_t>(i)];
      tally& t = tallies[static_cast<std::size_t>(i)];
      for (std::uint32_t sequence = 1; sequence <= usesEach; ++sequence) {
        const auto sent = std::chrono::steady_clock::now();
        if (c.send(laterFrame(useType, id, words({0, sequence, 3, 1, characterIdentity, id, shopIdentity, machine})))) {
          ++t.unanswered;
          continue;
        }
        // The reply to this use, then for a granted one everything up to the
        // trade message that opens the window.
        std::optional<std::uint32_t> reply;
        bool shown = false, stocked = false, opened = false;
        std::string seen;
        for (;;) {
          auto p = c.readPacket(std::chrono::seconds(30));
          if (!p || p->empty()) break;
          if (p->size() < tradeBodyAt || getBE16(*p, 2) != gamePacket) continue;
          const std::uint32_t type = getBE32(*p, tradeTypeAt);
          seen += fmt::format(" {:08X}", type);
          if (type == useType && getBE32(*p, tradeAboutAt) == id && laterWord(*p, 1) == sequence) {
            reply = laterWord(*p, 0);
            if (*reply != 1) break;
          }
          if (!reply) continue;
          shown = shown || (type == machineType && getBE32(*p, tradeAboutAt) == machine);
          stocked = stocked || (type == stockType && getBE32(*p, tradeAboutAt) == machine);
          if (isTrade(*p, 0) && getBE32(*p, tradeAboutAt) == id && laterWord(*p, 2) == shopIdentity) {
            opened = true;
            break;
          }
        }
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        t.slowest = std::max(t.slowest, waited);
        if (reply && *reply == 1 && opened && (id + sequence) % 2 == 0) {
          // Every other session buys the first stock entry; the rest are
          // left open for the next use to abort.
          bool settled = false;
          if (!c.send(trade(id, {4, shopIdentity, machine, 111, 0})) && !c.send(trade(id, {1, 0, 0, 0, 0}))) {
            for (;;) {
              auto p = c.readPacket(std::chrono::seconds(30));
              if (!p || p->empty()) break;
              if (p->size() < tradeBodyAt || getBE16(*p, 2) != gamePacket) continue;
              if (isTrade(*p, 2)) break;
              if (getBE32(*p, tradeTypeAt) == tradeStatType && laterWord(*p, 0) == 61) {
                settled = true;
                break;
              }
            }
          }
          if (settled) ++t.bought;
        }
        if (!reply) {
          ++t.unanswered;
          if (t.firstMiss.empty()) t.firstMiss = fmt::format("use {} unanswered; seen:{}", sequence, seen);
        } else if (*reply == 2) {
          ++t.refused;
        } else if (shown && stocked && opened) {
          ++t.granted;
        } else {
          ++t.incomplete;
          if (t.firstMiss.empty()) t.firstMiss = fmt::format("use {} opened in part; seen:{}", sequence, seen);
        }
      }
      // Then a burst of uses sent back to back: each is answered in turn,
      // each granted one opening the shop again.
      const std::uint32_t first = usesEach + 1, last = usesEach + burst;
      for (std::uint32_t sequence = first; sequence <= last; ++sequence)
        if (c.send(laterFrame(useType, id, words({0, sequence, 3, 1, characterIdentity, id, shopIdentity, machine}))))
          break;
      std::set<std::uint32_t> answered;
      int openedAgain = 0;
      while (answered.size() < burst || openedAgain < static_cast<int>(answered.size())) {
        auto p = c.readPacket(std::chrono::seconds(30));
        if (!p || p->empty()) break;
        if (p->size() < tradeBodyAt || getBE16(*p, 2) != gamePacket) continue;
        if (getBE32(*p, tradeTypeAt) == useType && getBE32(*p, tradeAboutAt) == id && laterWord(*p, 0) == 1)
          answered.insert(laterWord(*p, 1));
        if (isTrade(*p, 0) && getBE32(*p, tradeAboutAt) == id && laterWord(*p, 2) == shopIdentity) ++openedAgain;
      }
      t.granted += openedAgain;
      t.unanswered += static_cast<int>(burst - answered.size());
      if (answered.size() < burst && t.firstMiss.empty())
        t.firstMiss = fmt::format("{} of the burst's {} uses granted", answered.size(), burst);
    });
  }
  for (auto& t : crowd) t.join();
  int granted = 0, refused = 0;
  for (int i = 0; i < shoppers; ++i) {
    const tally& t = tallies[static_cast<std::size_t>(i)];
    EXPECT_EQ(t.unanswered, 0) << "shopper " << i << ": " << t.firstMiss;
    EXPECT_EQ(t.incomplete, 0) << "shopper " << i << ": " << t.firstMiss;
    granted += t.granted;
    refused += t.refused;
  }
  int bought = 0;
  double slowest = 0;
  for (const tally& t : tallies) {
    bought += t.bought;
    slowest = std::max(slowest, t.slowest);
  }
  RecordProperty("bought", bought);
  RecordProperty("slowest_use_ms", static_cast<int>(slowest * 1000));
  EXPECT_EQ(refused, 0) << "every shopper stands in reach";
  EXPECT_EQ(granted, shoppers * static_cast<int>(usesEach + burst));
  for (auto& c : clients) c.close();
  stop();
  auto db = openWorld();
  ASSERT_TRUE(db);
  EXPECT_EQ(value(*db, "SELECT count(*) FROM item_locations WHERE player_id >= ?", firstShopper), bought)
      << "each purchase holds one item, none lost or doubled";
}

}  // namespace
}  // namespace qv::testing
