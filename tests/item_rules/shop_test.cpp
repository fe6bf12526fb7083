// Shops on a zone over a fresh world database: opening at a machine,
// refusals, offers and purchases, and the settlement in one save.
#include "item_rules/handlers.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/shops.hpp"

#include "database/identities.hpp"
#include "inventory_fixture.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace qv {
namespace {

// Of the two kiosk templates, SetUp gives a ShopStock entry to kioskTemplate alone. Pointing the
// machine at emptyKiosk therefore yields a shop with nothing to sell.
constexpr std::uint32_t machineID = 3221225999, kioskTemplate = 600, emptyKiosk = 601, goodsTemplate = 602;
constexpr std::uint32_t shopTradeType = 0x36284F6E, useType = 0x52526858;
// Byte offset of the body in the messages these tests read back. It is not a multiple of four, so
// body words sit at odd positions, such as 29 + 4 = 33 for the trade action.
constexpr std::uint32_t shopLaterBodyAt = 29;

// Requests go straight to the handlers, and received() hands over what has arrived since the
// previous read. A refusal shows in the messages and in client->shop while the handler still
// returns no error, so ASSERT_FALSE on a call does not prove that the request was granted.
struct shopTest : inventoryTest {
  std::uint32_t sequence = 0;

  void SetUp() override {
    inventoryTest::SetUp();
    client->target = true;
    zone->identities = newWorldIdentities(100, 1000000);
    addRecord(kioskTemplate, 51035, {{30, 8}, {426, 50}, {427, 100}});
    // back() is the record appended just before, so each name has to be set before the next
    // addRecord.
    content.ItemRecords.back().Name = sharedText("Test Kiosk");
    addRecord(emptyKiosk, 51035, {{30, 8}});
    content.ItemRecords.back().Name = sharedText("Bare Kiosk");
    // Stat 74 carries the 300 credits that one unit costs in the tests below.
    addRecord(goodsTemplate, 51022, {{74, 300}, {30, 5}});
    content.ShopStock[kioskTemplate] = {{goodsTemplate, 1}};
    // The offset 3, 0, 4 puts the machine exactly 5 from the origin (9 + 16 = 25), which makes the
    // edge of its reach easy to test. The extra stat pair 12, 7 has to reappear in the machine
    // message.
    content.ShopMachines[machineID] = ShopMachine{.Template = kioskTemplate,
                                                  .Playfield = 950,
                                                  .Position = {3, 0, 4},
                                                  .Rotation = {0, 0, 0, 1},
                                                  .Stats = {{12, 7}}};
  }

  // Builds the 48-byte use request with the player as actor and the machine as target. The word at
  // 20 rises with every call, so repeated uses are distinct requests; the words not listed stay
  // zero.
  std::vector<std::uint8_t> use(std::uint32_t machine) {
    std::vector<std::uint8_t> m(48);
    for (auto [at, v] : std::initializer_list<std::pair<std::size_t, std::uint32_t>>{{0, useType},
                                                                                     {4, characterIdentity},
                                                                                     {8, player},
                                                                                     {20, ++sequence},
                                                                                     {24, 3},
                                                                                     {28, 1},
                                                                                     {32, characterIdentity},
                                                                                     {36, player},
                                                                                     {40, shopIdentity},
                                                                                     {44, machine}})
      putU32(m, at, v);
    return m;
  }
  // The four ids fill bytes 24 to 39, the end of the 40-byte message. With action 4 the first pair
  // decides the meaning: the player's own identity offers an inventory slot for sale, the
  // machine's identity buys a stock row. Action 1 settles, 2 closes and 5 withdraws an offered
  // row.
  error trade(std::uint32_t action, std::array<std::uint32_t, 4> ids = {}) {
    std::vector<std::uint8_t> m(40);
    putU32(m, 0, shopTradeType);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, player);
    putU32(m, 16, 1);
    putU32(m, 20, action);
    for (std::size_t i = 0; i < ids.size(); ++i) putU32(m, 24 + 4 * i, ids[i]);
    return handleTrade(*zone, client, m);
  }
  // The later-layout message types received, and the last trade action.
  std::vector<std::uint32_t> types() {
    // Reading consumes the messages, so a second call without new traffic returns an empty list.
    // Some tests ignore the result and call this just to refresh lastAction.
    std::vector<std::uint32_t> out;
    for (const auto& p : received()) {
      out.push_back(getU32(p, 16));
      if (getU32(p, 16) == shopTradeType) lastAction = getU32(p, shopLaterBodyAt + 4);
      if (getU32(p, 16) == 0x2B333D6E) lastStat = getU32(p, shopLaterBodyAt + 4);
    }
    return out;
  }
  // Both keep their old value when no matching message arrives, so they mean something only
  // together with a read that contained one.
  std::uint32_t lastAction = 0, lastStat = 0;
};

TEST_F(shopTest, AUseInReachOpensTheShopWithItsStockAndOneOutOfReachIsRefused) {
  give(playerInventory{});
  c->position = {0, 0, 0};  // 5 from the machine
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  ASSERT_TRUE(client->shop);
  EXPECT_EQ(client->shop->stock.size(), 1u);
  auto got = received();
  ASSERT_EQ(got.size(), 5u) << "use reply, machine, stock, two trade messages";
  // The first body word of the use reply is 1 when the shop opens and 2 when the use is refused,
  // as checked further down.
  EXPECT_EQ(getU32(got[0], shopLaterBodyAt), 1u);
  EXPECT_EQ(getU32(got[2], 16), shopStockMessage);
  EXPECT_EQ(getU32(got[4], shopLaterBodyAt + 8), shopIdentity);
  // The machine: its item body (place, playfield, template, quality, its own
  // stats), then the format's four fixed words.
  const auto& shown = got[1];
  EXPECT_EQ(getU32(shown, 16), 0x7F544905u);
  EXPECT_EQ(getU32(shown, 20), shopIdentity);
  EXPECT_EQ(getU32(shown, 24), machineID);
  const std::size_t b = shopLaterBodyAt;
  // Positions travel as raw float bits in a 32-bit word, so they are cast back before comparing.
  EXPECT_EQ(std::bit_cast<float>(getU32(shown, b + 12)), 3.0f);
  EXPECT_EQ(std::bit_cast<float>(getU32(shown, b + 20)), 4.0f);
  EXPECT_EQ(getU32(shown, b + 40), 950u);
  // After this word come the pairs 23 with the template, 701 with 1 and 12 with 7, the last being
  // the machine's own stat. The loop then reads (102 - 58) / 4 = 11 words in all.
  EXPECT_EQ(getU32(shown, b + 54), 4u * 1009);
  std::vector<std::uint32_t> words;
  for (std::size_t at = b + 58; at < b + 102; at += 4) words.push_back(getU32(shown, at));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{23, kioskTemplate, 701, 1, 12, 7, 0, 2, 0, 1009, 3}));

  // Closing drops the session, so the refused use below is checked against a client without a
  // shop.
  ASSERT_FALSE(trade(2));
  EXPECT_FALSE(client->shop);
  received();
  // Just past the edge: 9 + 4.01 squared is about 25.08, a distance of about 5.008, while exactly
  // 5 was accepted above.
  c->position = {0, 0, -0.01f};
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(getU32(got[0], shopLaterBodyAt), 2u);
  EXPECT_FALSE(client->shop);

  // A shop without stock says so and still opens.
  content.ShopMachines[machineID].Template = emptyKiosk;
  // The step before left the character out of reach, so it has to be moved back for the use to be
  // accepted.
  c->position = {3, 0, 4};
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  // The notice 0x5F4B442A follows the use reply, and nothing stands between the machine and the
  // two trade messages, where the stock was sent before.
  EXPECT_EQ(types(), (std::vector<std::uint32_t>{useType, 0x5F4B442A, 0x7F544905, shopTradeType, shopTradeType}));

  // A classic client gets no answer at all.
  client->shop.reset();
  client->target = false;
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  EXPECT_TRUE(received().empty());
}

TEST_F(shopTest, ASaleAndAPurchaseSettleInOneSaveAndAnUnaffordablePurchaseAborts) {
  playerInventory inv;
  inv.Items = {plain(40, 64)};
  inv.Credits = 250;
  inv.LastID = 40;
  give(inv);
  // New item ids are drawn from above this value, which lets the check on bought.ID tell the
  // purchase from item 40.
  zone->nextItem = 100;
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  received();

  // 300 credits with 250 owned: refused.
  ASSERT_FALSE(trade(4, {shopIdentity, machineID, 111, 0}));
  // The refused purchase ends the whole session, and the client is told so with trade action 2.
  EXPECT_FALSE(client->shop);
  types();
  EXPECT_EQ(lastAction, 2u);

  // Offering the plain item (pending value 0: it has no price) does not help;
  // 300 credits more make it.
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  // The balance is raised while the session is open, and the purchase is judged against the new
  // amount.
  inv.Credits = 300;
  give(inv);
  ASSERT_FALSE(trade(4, {characterIdentity, player, 104, 64}));
  // Offering the same slot again is harmless: the session stays open, as the purchase check below
  // relies on.
  ASSERT_FALSE(trade(4, {characterIdentity, player, 104, 64}));
  ASSERT_FALSE(trade(4, {shopIdentity, machineID, 111, 0}));
  // Purchases are counted per stock row. A second unit of row 0 would bring the total to 600
  // against 300 owned.
  EXPECT_EQ(client->shop->purchases.at(0), 1);
  ASSERT_FALSE(trade(4, {shopIdentity, machineID, 111, 0}));
  EXPECT_FALSE(client->shop) << "a second unit costs more than owned";
  received();

  // The abort took neither the item nor the credits, so a new session can offer slot 64 again and
  // pay the full 300.
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  ASSERT_FALSE(trade(4, {characterIdentity, player, 104, 64}));
  ASSERT_FALSE(trade(4, {shopIdentity, machineID, 111, 0}));
  received();
  const error settled = trade(1);
  ASSERT_FALSE(settled) << settled.message();
  EXPECT_FALSE(client->shop);
  EXPECT_EQ(types(), (std::vector<std::uint32_t>{shopTradeType, 0x052E2F0C, 0x2B333D6E}));
  EXPECT_EQ(lastAction, 3u);
  // lastStat starts at 0, so the list of types above is what proves that the stat message arrived;
  // its value is the new balance, 300 - 300.
  EXPECT_EQ(lastStat, 0u);
  ASSERT_EQ(c->inventory->Items.size(), 1u);
  const ownedItem bought = c->inventory->Items[0];
  EXPECT_EQ(bought.Template, goodsTemplate);
  // The sold item leaves slot 64 in the same settlement, so the purchase can take that slot.
  EXPECT_EQ(bought.Slot, 64u);
  EXPECT_GT(bought.ID, 100u);
  EXPECT_EQ(storedAt(bought.ID), "P64");
  EXPECT_EQ(storedAt(40), "") << "the sold item is gone";
  auto credits = db->queryValue<std::int64_t>("SELECT credits FROM players WHERE id = ?", player);
  // The result has two layers, and both are tested before the double dereference below.
  ASSERT_TRUE(credits && *credits);
  EXPECT_EQ(**credits, 0);
}

TEST_F(shopTest, AWithdrawnOfferIsKeptAndTheOthersAreSold) {
  playerInventory inv;
  inv.Items = {plain(40, 64), plain(41, 65)};
  inv.LastID = 41;
  give(inv);
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  ASSERT_FALSE(trade(4, {characterIdentity, player, 104, 64}));
  ASSERT_FALSE(trade(4, {characterIdentity, player, 104, 65}));
  received();

  // Row 0 holds item 40: taken back, echoed, and no longer offered.
  ASSERT_FALSE(trade(5, {characterIdentity, player, 108, 0}));
  // Page 108 addresses the offered rows, not inventory slots: row 0 is the first offer, which came
  // from slot 64.
  EXPECT_EQ(types(), std::vector<std::uint32_t>{shopTradeType});
  EXPECT_EQ(lastAction, 5u);
  ASSERT_TRUE(client->shop);
  ASSERT_EQ(client->shop->items.size(), 1u);
  EXPECT_EQ(client->shop->items.begin()->second.ID, 41u);

  // Settling without any purchase is allowed; it removes just what is still on offer.
  ASSERT_FALSE(trade(1));
  EXPECT_FALSE(client->shop);
  ASSERT_EQ(c->inventory->Items.size(), 1u);
  EXPECT_EQ(c->inventory->Items[0].ID, 40u);
  EXPECT_EQ(storedAt(40), "P64") << "the withdrawn item is not sold";
  EXPECT_EQ(storedAt(41), "") << "the one still offered is";

  // Withdrawing a row that holds nothing aborts the session.
  ASSERT_FALSE(handleShopUse(*zone, client, use(machineID)));
  // The new session starts without offers, so row 0 is empty here although it was filled in the
  // last one.
  received();
  ASSERT_FALSE(trade(5, {characterIdentity, player, 108, 0}));
  EXPECT_FALSE(client->shop);
  types();
  EXPECT_EQ(lastAction, 2u);
}

// Forty customers at one machine, their uses, purchases and abandoned
// sessions interleaved: every use is answered, with the shop or a refusal.
TEST_F(shopTest, EveryUseOfACrowdedMachineIsAnsweredWithTheShopOrARefusal) {
  struct customer {
    std::shared_ptr<testing::scriptedConn> conn;
    std::shared_ptr<worldClient> client;
    std::uint32_t sequence = 0;
    std::size_t seen = 0;
  };
  std::map<std::uint32_t, customer> crowd;
  for (std::uint32_t id = 100; id < 140; ++id) {
    auto who = addItemPlayer(*zone, id, "Customer" + std::to_string(id), {3, 0, 3.5f});
    playerInventory inv;
    // A customer buys in at most three of the five rounds, spending 900 credits at most, so no
    // purchase fails for lack of money.
    inv.Credits = 100'000;
    ASSERT_FALSE(saveInventory(*zone, *who, inv));
    customer& k = crowd[id];
    k.conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    k.client = readyClient(id, k.conn, true);
    zone->clients[id] = k.client;
  }
  zone->nextItem = 100;
  const auto message = [](std::uint32_t id, std::vector<std::pair<std::size_t, std::uint32_t>> words, std::size_t n) {
    std::vector<std::uint8_t> m(n);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    for (auto [at, v] : words) putU32(m, at, v);
    return m;
  };
  std::size_t uses = 0;
  for (int round = 0; round < 5; ++round) {
    for (auto& [id, k] : crowd) {
      // Some customers moved away this round: those uses are refused.
      const bool away = (id + round) % 7 == 0;
      // The near spot is 0.5 from the machine, the far one more than 37. Customer 105, for
      // example, is away in round 0, as 105 is divisible by 7.
      zone->characters.at(id)->position = away ? vec3{30, 0, 30} : vec3{3, 0, 3.5f};
      ASSERT_FALSE(handleShopUse(*zone, k.client,
                                 message(id,
                                         {{0, useType},
                                          {20, ++k.sequence},
                                          {24, 3},
                                          {28, 1},
                                          {32, characterIdentity},
                                          {36, id},
                                          {40, shopIdentity},
                                          {44, machineID}},
                                         48)));
      ++uses;
      // written() returns everything sent to this connection so far, so seen marks where the
      // messages of the current use begin.
      const auto all = splitPackets(k.conn->written());
      std::vector<std::uint32_t> got;
      for (std::size_t i = k.seen; i < all.size(); ++i) got.push_back(getU32(all[i], 16));
      k.seen = all.size();
      const auto reply = std::ranges::find(got, useType);
      ASSERT_NE(reply, got.end()) << "customer " << id << ", use " << uses;
      if (away) {
        EXPECT_EQ(std::ranges::count(got, shopStockMessage), 0);
        continue;
      }
      // This also covers customers who left a session open in an earlier round: using the machine
      // again has to send the stock once more.
      EXPECT_EQ(std::ranges::count(got, shopStockMessage), 1) << "customer " << id << ", use " << uses;
      // Every other customer buys; the rest leave the session open.
      if ((id + round) % 2 == 0) continue;
      const auto trade = [&](std::vector<std::pair<std::size_t, std::uint32_t>> words) {
        words.insert(words.begin(), {{0, shopTradeType}, {16, 1}});
        return handleTrade(*zone, k.client, message(id, words, 40));
      };
      ASSERT_FALSE(trade({{20, 4}, {24, shopIdentity}, {28, machineID}, {32, 111}, {36, 0}}));
      ASSERT_FALSE(trade({{20, 1}}));
      EXPECT_FALSE(k.client->shop) << "the purchase settled";
      // Skips the messages of the purchase, so the next round looks only at the answer to its own
      // use.
      k.seen = splitPackets(k.conn->written()).size();
    }
  }
  // 40 customers times 5 rounds; refused uses count too, as the counter rises before the loop
  // skips them.
  EXPECT_EQ(uses, 200u);
}

}  // namespace
}  // namespace qv
