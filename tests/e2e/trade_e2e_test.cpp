// Trades over the wire with the real executable: two later-layout clients
// standing 3 apart swap an item each and credits; both are told, and the
// database holds the swap after the stop. A trade broken off by a
// disconnect leaves both as they were.
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <functional>

namespace qv::testing {
namespace {

constexpr std::uint32_t tradeType = 0x36284F6E;
constexpr std::uint32_t statType = 0x2B333D6E;
constexpr std::uint32_t seller = 5, buyer = 6;
// Where the later layout puts the message type, its subject and its body.
constexpr std::size_t laterTypeAt = 16, laterAboutAt = 24, laterBodyAt = 29;

std::string tradeWords(std::initializer_list<std::uint32_t> ws) {
  std::string out = be32(1);
  for (std::uint32_t w : ws) out += be32(w);
  return out;
}
std::uint32_t laterWord(const packetBytes& p, std::size_t i) { return getBE32(p, laterBodyAt + 4 * i); }
bool isTrade(const packetBytes& p, std::uint32_t action) {
  return getBE32(p, laterTypeAt) == tradeType && laterWord(p, 1) == action;
}

struct TradeE2E : worldE2E {
  void seed(database& db, std::uint32_t id, const std::string& name, float x, std::uint32_t credits,
            std::uint32_t item) {
    storeCharacter(db, id, name, "lantern",
                   {{"playfield", 705}, {"level", 20}, {"profession", 1}, {"appearance_breed", 1},
                    {"position_x", static_cast<double>(x)}});
    ASSERT_FALSE(db.exec("UPDATE players SET credits = ? WHERE id = ?", credits, id));
    storeItem(db, item, 51022, 300003, 1, id, 64);
  }

  // Logs in with the character's credentials and joins as a later-layout
  // client; ready once this returns.
  gameClient enter(std::uint32_t id, const std::string& name) {
    auto conversation = gameClient::connect(ports.login);
    EXPECT_TRUE(conversation) << conversation.error().message();
    EXPECT_FALSE(conversation->send(loginRequest(0x25, credentials(name, "lantern"))));
    auto list = conversation->readPacket();
    EXPECT_TRUE(list && !list->empty()) << server->output();
    EXPECT_FALSE(conversation->send(loginRequest(0x0F, be32(id))));
    auto reply = conversation->readPacket();
    EXPECT_TRUE(reply && !reply->empty()) << server->output();
    gameClient c = joinWorld(id, laterLayoutMark);
    (void)readLater(c, [&](const packetBytes& p) {
      return getBE32(p, laterTypeAt) == gameTimeMessage && getBE32(p, laterAboutAt) == id;
    });
    EXPECT_FALSE(c.send(later(id, characterReadyMessage, "")));
    return c;
  }
  static packetBytes later(std::uint32_t id, std::uint32_t type, const std::string& body) {
    return worldFrame(gamePacket, be32(type) + be32(characterIdentity) + be32(id) + '\x01' + body, laterLayoutMark);
  }
  static packetBytes trade(std::uint32_t id, std::initializer_list<std::uint32_t> ws) {
    return later(id, tradeType, tradeWords(ws));
  }

  // The client's game messages up to and including the first that `done` takes.
  std::vector<packetBytes> readLater(gameClient& c, const std::function<bool(const packetBytes&)>& done) {
    std::vector<packetBytes> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty() || std::chrono::steady_clock::now() > deadline) {
        std::string seen;
        for (const auto& m : out) seen += fmt::format(" {:08X}/{}", getBE32(m, laterTypeAt), getBE32(m, laterAboutAt));
        ADD_FAILURE() << "the awaited message did not come (" << (p ? "late" : p.error().message()) << "); seen:" << seen
                      << "\n" << server->output();
        return out;
      }
      if (p->size() < laterBodyAt || getBE16(*p, 2) != gamePacket) continue;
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
    return getBE32(p, laterTypeAt) == characterReadyMessage && getBE32(p, laterAboutAt) == buyer;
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
    const auto got = readLater(*c, [](const packetBytes& p) {
      return getBE32(p, laterTypeAt) == statType && laterWord(p, 0) == 61;
    });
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

}  // namespace
}  // namespace qv::testing
