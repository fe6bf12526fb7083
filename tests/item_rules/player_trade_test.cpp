// Trades between two players of a zone over a fresh world database: what the
// clients are sent, what the live characters and the database hold after a
// completion, an abort, a refusal or a failed write.
#include "item_rules/player_trade.hpp"

#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "missions/mission_store.hpp"
#include "protocol/message_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "session/world_session.hpp"
#include "support/scripted_conn.hpp"
#include "world/character_stats.hpp"

#include "../world/item_player.hpp"
#include "../world/item_templates.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"
#include "protocol/identity_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qv {
namespace {

// Values the tests match by equality in the type word. tradeType is also written at offset 0 of
// the messages that trade() builds.
constexpr std::uint32_t tradeType = 0x36284F6E, codeType = 0x50544D19, statType = 0x2B333D6E;
constexpr std::uint32_t opener = 7, invited = 8;
// These two templates differ from a plain one by a single pair on stat 0, added in SetUp, and that
// pair is what the no-drop and unique rules are tested against.
constexpr std::uint32_t tradeNoDropTemplate = 510, tradeUniqueTemplate = 511;
// Where a later-layout message carries its type, subject and body.
constexpr std::size_t laterTypeAt = 16, laterAboutAt = 24, laterBodyAt = 29;

// One message as the tests compare it. The words are read in steps of four from laterBodyAt, so a
// body with byte-sized fields in it comes out shifted and has to be read from the raw packet
// instead.
struct sent {
  std::uint32_t type = 0, about = 0;
  std::vector<std::uint32_t> words;
};

// Two players stand 3 apart in one zone, each with a scripted connection that records what it is
// sent. Tests drive the trade handler directly through trade(), then compare the recorded packets,
// the live inventories and the database rows.
struct playerTradeTest : zoneTest {
  struct party {
    std::shared_ptr<testing::scriptedConn> conn;
    std::shared_ptr<worldClient> client;
    std::shared_ptr<character> c;
    // How many of the connection's packets received() has already returned. A test that reads the
    // raw packets must move this on itself, or the next received() returns them again.
    std::size_t seen = 0;
  };
  std::map<std::uint32_t, party> parties;

  void SetUp() override {
    zoneTest::SetUp();
    addItemTemplate(content, backpackTemplate, 51017, 0x9);
    addItemTemplate(content, stackTemplate, 51005, 0x200);
    addPlainTemplate(content);
    addItemTemplate(content, tradeNoDropTemplate, 51005, 0);
    // back() is the record appended by the call just above, so this line must stay directly after
    // it.
    content.ItemRecords.back().Stats.Pairs.push_back(ItemStat{0, 0x4000000});
    addItemTemplate(content, tradeUniqueTemplate, 51005, 0);
    content.ItemRecords.back().Stats.Pairs.push_back(ItemStat{0, 0x8000000});
    join(opener, {10, 0, 10});
    join(invited, {13, 0, 10});
  }

  // Builds the character, connection and client for one id and registers the client in the zone.
  // It overwrites the party stored under that id, so a test can empty the maps and join both
  // players again for a fresh start.
  void join(std::uint32_t id, vec3 at) {
    auto c = addItemPlayer(*zone, id, "Trader" + std::to_string(id), at);
    party& p = parties[id];
    p.c = c;
    p.conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    p.client = readyClient(id, p.conn, true);
    zone->clients[id] = p.client;
  }

  // Stores the player's inventory (the first save also stores the player).
  void give(std::uint32_t id, std::vector<ownedItem> items, std::uint32_t credits,
            std::map<std::uint32_t, std::vector<ownedItem>> containers = {}) {
    playerInventory inv;
    inv.Items = std::move(items);
    inv.Credits = credits;
    inv.Containers = std::move(containers);
    // LastID must not lie below an ID in use, so it is raised to the highest one among the carried
    // items and, in the next loop, among the backpack contents. Backpack 21 holding item 23 gives
    // 23.
    for (const auto& i : inv.Items) inv.LastID = std::max(inv.LastID, i.ID);
    for (const auto& [box, inside] : inv.Containers)
      for (const auto& i : inside) inv.LastID = std::max(inv.LastID, i.ID);
    // A fatal assertion in a helper returns from the helper alone, so the test that called it runs
    // on after a failed save.
    ASSERT_FALSE(saveInventory(*zone, *parties[id].c, std::move(inv)));
  }

  // Lays out a client's 40-byte trade message: type at 0, sender's identity at 4 and 8, action at
  // 20, four argument words from 24 to 39. Bytes 12 to 15 stay zero. The returned error tells a
  // failed write from a refusal, which returns no error.
  error trade(std::uint32_t id, std::uint32_t action, std::array<std::uint32_t, 4> ids = {}) {
    std::vector<std::uint8_t> m(40);
    putU32(m, 0, tradeType);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, id);
    putU32(m, 16, 1);
    putU32(m, 20, action);
    for (std::size_t i = 0; i < ids.size(); ++i) putU32(m, 24 + 4 * i, ids[i]);
    return handleTrade(*zone, parties[id].client, m);
  }
  // Action 0 carries the invited player's identity. The trade exists as soon as this returns, with
  // no answer needed from the other side.
  void open() {
    ASSERT_FALSE(trade(opener, 0, {characterIdentity, invited, 0, 0}));
    ASSERT_TRUE(parties[opener].client->trade);
  }
  // Action 4 names the offering player's own identity, then container 104 and the slot, so an item
  // is offered by where it lies and not by its ID.
  error offer(std::uint32_t id, std::uint32_t slot) { return trade(id, 4, {characterIdentity, id, 104, slot}); }
  // The amount is the second argument word. It replaces the earlier amount rather than adding to
  // it, which is why a lower number counts as a lowered offer.
  error credits(std::uint32_t id, std::uint32_t amount) { return trade(id, 6, {0, amount, 0, 0}); }

  // What the client was sent since the last call.
  std::vector<sent> received(std::uint32_t id) {
    party& p = parties[id];
    // The connection keeps everything written since it was made, so the whole stream is split
    // again and the packets before seen are skipped.
    auto all = splitPackets(p.conn->written());
    std::vector<sent> out;
    for (std::size_t i = p.seen; i < all.size(); ++i) {
      const auto& m = all[i];
      sent s{getU32(m, laterTypeAt), getU32(m, laterAboutAt), {}};
      // The bound drops up to three bytes left over at the end, so a body of 10 bytes gives two
      // words.
      for (std::size_t at = laterBodyAt; at + 4 <= m.size(); at += 4) s.words.push_back(getU32(m, at));
      out.push_back(std::move(s));
    }
    p.seen = all.size();
    return out;
  }
  // Keeps the trade messages in the order sent and picks their second body word, the action. Other
  // message types are passed over, so tests look at those separately.
  static std::vector<std::uint32_t> tradeActions(const std::vector<sent>& ms) {
    std::vector<std::uint32_t> out;
    for (const auto& m : ms)
      if (m.type == tradeType) out.push_back(m.words.at(1));
    return out;
  }

  const playerInventory& inventoryOf(std::uint32_t id) { return *parties[id].c->inventory; }
  std::vector<std::uint32_t> itemIDs(std::uint32_t id) {
    std::vector<std::uint32_t> out;
    for (const auto& i : inventoryOf(id).Items) out.push_back(i.ID);
    return out;
  }
  // The stored owner of an item (player id, or the backpack for contents) and its credits.
  std::uint32_t storedOwner(std::uint32_t item) {
    // A row with a player gives the player's ID, and one without falls back to its backpack. Item
    // 23 inside backpack 21 therefore gives 21, whoever carries the backpack. A missing row gives
    // 0.
    auto row = db->queryValue<std::int64_t>(
        "SELECT coalesce(player_id, backpack_id, 0) FROM item_locations WHERE item_id = ?", item);
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? static_cast<std::uint32_t>(**row) : 0;
  }
  std::uint32_t storedCredits(std::uint32_t id) {
    auto row = db->queryValue<std::int64_t>("SELECT credits FROM players WHERE id = ?", id);
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? static_cast<std::uint32_t>(**row) : 0;
  }
  std::int64_t storedItemCount() {
    auto row = db->queryValue<std::int64_t>("SELECT count(*) FROM item_locations");
    // A failed query gives -1, which cannot be mistaken for an empty table.
    return row && *row ? **row : -1;
  }
};

TEST_F(playerTradeTest, ItemsAndCreditsChangeHandsInOneWriteAndBothAreTold) {
  // The opener gives stack 12 and 200 credits for backpack 21, with stack 23 inside it, and 40
  // credits. Items 11 and 22 are not offered and must stay where they are.
  give(opener, {plain(11, 64), stack(12, 65, 5)}, 500);
  give(invited, {backpack(21, 70), plain(22, 64)}, 100, {{21, {stack(23, 0, 3)}}});
  // Counted before the trade so that the end can show that no row was added or lost while owners
  // changed.
  const std::int64_t itemsBefore = storedItemCount();
  open();
  EXPECT_EQ(tradeActions(received(opener)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(tradeActions(received(invited)), std::vector<std::uint32_t>{0});

  ASSERT_FALSE(offer(opener, 65));
  ASSERT_FALSE(offer(opener, 65)) << "a second offer of one item does nothing";
  ASSERT_FALSE(credits(opener, 200));
  ASSERT_FALSE(offer(invited, 70));
  ASSERT_FALSE(credits(invited, 40));
  // The opener sees its own stack as 4 and its credits as 6, then the peer's backpack as 7 and the
  // peer's credits as 6. The repeated offer of slot 65 adds no entry.
  EXPECT_EQ(tradeActions(received(opener)), (std::vector<std::uint32_t>{4, 6, 7, 6}));
  const auto shown = received(invited);
  // Here the peer's stack arrives as 4, after the message that shows it, and the invited player's
  // own backpack is the second 4.
  EXPECT_EQ(tradeActions(shown), (std::vector<std::uint32_t>{4, 6, 4, 6}));
  EXPECT_EQ(shown.front().type, 0x052E2F0Cu) << "the offered stack is shown to the peer";
  EXPECT_EQ(shown.front().words, (std::vector<std::uint32_t>{stackTemplate, stackTemplate, 1, 5}));

  // The first acceptance only tells the peer. The second one, from the opener, carries out the
  // exchange and clears the trade on both clients.
  ASSERT_FALSE(trade(invited, 1));
  EXPECT_EQ(tradeActions(received(opener)), std::vector<std::uint32_t>{1});
  ASSERT_FALSE(trade(opener, 1));
  EXPECT_FALSE(parties[opener].client->trade);
  EXPECT_FALSE(parties[invited].client->trade);

  // Items keep their IDs when they change hands, so the ID lists show the exchange directly.
  EXPECT_EQ(itemIDs(opener), (std::vector<std::uint32_t>{11, 21}));
  EXPECT_EQ(inventoryOf(opener).Containers.at(21), (std::vector<ownedItem>{stack(23, 0, 3)}));
  EXPECT_EQ(itemIDs(invited), (std::vector<std::uint32_t>{12, 22}));
  EXPECT_FALSE(inventoryOf(invited).Containers.contains(21));
  // 500 - 200 + 40 = 340 and 100 + 200 - 40 = 260. The sum stays 600.
  EXPECT_EQ(inventoryOf(opener).Credits, 340u);
  EXPECT_EQ(inventoryOf(invited).Credits, 260u);
  EXPECT_EQ(storedOwner(12), invited);
  EXPECT_EQ(storedOwner(21), opener);
  EXPECT_EQ(storedOwner(23), 21u) << "the contents travel inside the backpack";
  EXPECT_EQ(storedCredits(opener), 340u);
  EXPECT_EQ(storedCredits(invited), 260u);
  EXPECT_EQ(storedItemCount(), itemsBefore);

  for (const auto& [id, credits] : {std::pair{opener, 340u}, std::pair{invited, 260u}}) {
    const auto ms = received(id);
    // The invited player's packets were last read before either acceptance, so this also shows
    // that no action 1 reached it, neither for its own acceptance nor for the completing one.
    EXPECT_EQ(tradeActions(ms), (std::vector<std::uint32_t>{3, 3})) << id;
    ASSERT_FALSE(ms.empty());
    // The new credit total comes last, after the trade messages.
    EXPECT_EQ(ms.back().type, statType);
    EXPECT_EQ(ms.back().words, (std::vector<std::uint32_t>{61, credits})) << id;
  }
}

TEST_F(playerTradeTest, EachSideClearsAsManyPeerRowsAsItOfferedItself) {
  give(opener, {plain(11, 64), plain(12, 65)}, 0);
  give(invited, {plain(21, 64)}, 0);
  open();
  ASSERT_FALSE(offer(opener, 64));
  ASSERT_FALSE(offer(opener, 65));
  ASSERT_FALSE(offer(invited, 64));
  ASSERT_FALSE(trade(invited, 1));
  // Empties both streams, so that what is read below comes from the completion alone.
  received(opener);
  received(invited);
  ASSERT_FALSE(trade(opener, 1));
  EXPECT_EQ(itemIDs(opener), std::vector<std::uint32_t>{21});
  EXPECT_EQ(itemIDs(invited), (std::vector<std::uint32_t>{11, 12}));

  // (receiver, owner of the rows cleared in its window, rows cleared: 64 + r,
  // which the later layout numbers 16 lower)
  struct clearing {
    std::uint32_t receiver, owner;
    std::vector<std::uint32_t> rows;
  };
  // The opener offered two items and so clears rows 64 and 65, sent as 48 and 49, although its
  // peer offered one. The invited player offered one and clears row 64, although its peer offered
  // two.
  for (const clearing& k : {clearing{opener, invited, {48, 49}}, clearing{invited, opener, {48}}}) {
    SCOPED_TRACE(k.receiver);
    const auto ms = received(k.receiver);
    EXPECT_EQ(tradeActions(ms), (std::vector<std::uint32_t>{3, 3}));
    std::vector<std::uint32_t> rows;
    for (const sent& m : ms) {
      if (m.type != characterActionMessage) continue;
      // The message is about the peer, whose offered rows are being cleared, and not about the
      // client that receives it.
      EXPECT_EQ(m.about, k.owner);
      ASSERT_GE(m.words.size(), 3u);
      EXPECT_EQ(std::vector<std::uint32_t>(m.words.begin(), m.words.begin() + 2),
                (std::vector<std::uint32_t>{112, 104}));
      rows.push_back(m.words[2]);
    }
    EXPECT_EQ(rows, k.rows);
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back().type, statType);
  }
}

TEST_F(playerTradeTest, AnOfferedMissionKeyIsDescribedToThePeer) {
  addItemTemplate(content, missionKeyTemplate, missionKeyIdentity, 0);
  content.ItemRecords.back().Name = sharedText("Mission Key");
  const ownedItem key{
      .ID = 31, .Type = missionKeyIdentity, .Template = missionKeyTemplate, .Quality = 1, .Slot = 66, .Count = 1};
  give(opener, {key}, 0);
  give(invited, {}, 0);
  open();
  received(invited);
  ASSERT_FALSE(offer(opener, 66));

  // The description has byte fields inside its body, so it is read from the raw packets. Setting
  // seen keeps received() in step.
  const auto all = splitPackets(parties[invited].conn->written());
  parties[invited].seen = all.size();
  ASSERT_GE(all.size(), 2u);
  // The description is the last packet but one, directly before the trade action, so the peer
  // knows the key by the time the action refers to it.
  const auto& described = all[all.size() - 2];
  ASSERT_EQ(getU32(described, laterTypeAt), itemDescriptionMessage);
  EXPECT_EQ(getU32(described, laterTypeAt + 4), missionKeyIdentity);
  EXPECT_EQ(getU32(described, laterAboutAt), key.ID);
  // The body: 11, the owner's identity, its playfield, two zero words, the
  // container byte, the slot byte, the template's words, then the length
  // word and the name.
  const std::size_t body = laterBodyAt;
  // The name starts at body + 66 and takes 11 letters and a zero, so body + 77 is the last byte
  // read below.
  ASSERT_GE(described.size(), body + 66 + 12);
  EXPECT_EQ(getU32(described, body + 8), opener);
  EXPECT_EQ(getU32(described, body + 12), parties[opener].c->playfield);
  EXPECT_EQ(described[body + 24], 104u) << "the trade's inventory page";
  EXPECT_EQ(getU32(described, body + 34), missionKeyTemplate);
  EXPECT_EQ(getU32(described, body + 62), 12u) << "the name and its closing zero";
  EXPECT_EQ(std::string(described.begin() + body + 66, described.begin() + body + 77), "Mission Key");
  EXPECT_EQ(described[body + 77], 0u);
  // The action refers to the key by its identity and ID, the same pair the description carried,
  // and not by its template.
  const auto& action = all.back();
  EXPECT_EQ(getU32(action, laterTypeAt), tradeType);
  EXPECT_EQ(getU32(action, laterBodyAt + 4), 7u);
  EXPECT_EQ(getU32(action, laterBodyAt + 16), missionKeyIdentity);
  EXPECT_EQ(getU32(action, laterBodyAt + 20), key.ID);
}

TEST_F(playerTradeTest, AnInvitationIsIgnoredUnlessBothMayTrade) {
  const std::vector<std::pair<std::string, std::function<void(playerTradeTest&)>>> cases{
      {"classic opener", [](playerTradeTest& t) { t.parties[opener].client->target = false; }},
      {"classic invited", [](playerTradeTest& t) { t.parties[invited].client->target = false; }},
      {"5.01 apart",
       [](playerTradeTest& t) {
         // z goes back to 10 here, so the distance lies wholly along x: 15.01 - 10 = 5.01.
         t.parties[invited].c->position = {15.01f, 0, 10};
       }},
      {"dead", [](playerTradeTest& t) { t.parties[invited].c->health = 0; }},
      {"loading", [](playerTradeTest& t) { t.parties[invited].client->loading = true; }},
      {"other playfield", [](playerTradeTest& t) { t.parties[invited].c->playfield = 951; }},
      {"already trading",
       [](playerTradeTest& t) { t.parties[invited].client->trade = std::make_shared<playerTrade>(); }},
  };
  for (const auto& [name, change] : cases) {
    // Each case changes clients or characters, so both players are built anew. A change left
    // behind would make the next case pass for the wrong reason.
    parties.clear();
    zone->clients.clear();
    zone->characters.clear();
    join(opener, {10, 0, 10});
    // The offsets 3 and 4 give a distance of exactly 5, so cases other than the 5.01 one are not
    // refused for their distance.
    join(invited, {13, 0, 14});  // 5 apart: still in reach
    change(*this);
    // An ignored invitation is no error: the handler succeeds, opens nothing and sends the opener
    // nothing.
    ASSERT_FALSE(trade(opener, 0, {characterIdentity, invited, 0, 0})) << name;
    EXPECT_FALSE(parties[opener].client->trade) << name;
    EXPECT_TRUE(received(opener).empty()) << name;
  }
}

TEST_F(playerTradeTest, CreditOffersFollowTheLimitsAndTheAcceptance) {
  // The opener owns exactly the limit, so 1'000'000'001 is above both the limit and what it owns,
  // while the invited player's 11 against 10 tests ownership alone.
  give(opener, {}, 1'000'000'000);
  give(invited, {}, 10);
  struct step {
    std::uint32_t who;
    std::uint32_t action;
    std::uint32_t amount;
    bool open;  // the trade is still open afterwards
  };
  // After the peer has accepted, an offer may rise from 5 to 10 but not fall to 4, since the peer
  // agreed to at least 5. Once a player has accepted, even a rise of its own offer, from 5 to 6,
  // aborts.
  const std::vector<std::pair<std::string, std::vector<step>>> cases{
      {"exactly the limit, owned", {{opener, 6, 1'000'000'000, true}}},
      {"above the limit", {{opener, 6, 1'000'000'001, false}}},
      {"more than owned", {{invited, 6, 11, false}}},
      {"raise after the peer accepted", {{invited, 6, 5, true}, {opener, 1, 0, true}, {invited, 6, 10, true}}},
      {"lower after the peer accepted", {{invited, 6, 5, true}, {opener, 1, 0, true}, {invited, 6, 4, false}}},
      {"change after accepting", {{invited, 6, 5, true}, {invited, 1, 0, true}, {invited, 6, 6, false}}},
  };
  for (const auto& [name, steps] : cases) {
    open();
    for (const step& s : steps) {
      ASSERT_FALSE(trade(s.who, s.action, {0, s.amount, 0, 0})) << name;
      EXPECT_EQ(static_cast<bool>(parties[opener].client->trade), s.open) << name;
    }
    // Closes the trade where the steps left it open. Where they aborted it, the call must still
    // succeed, and the last action the invited player saw is 2 either way.
    ASSERT_FALSE(trade(opener, 2)) << name;
    EXPECT_EQ(tradeActions(received(invited)).back(), 2u) << name;
    received(opener);
  }
  // No case reaches a completion, so offers alone must leave both balances as they were.
  EXPECT_EQ(inventoryOf(opener).Credits, 1'000'000'000u);
  EXPECT_EQ(inventoryOf(invited).Credits, 10u);
}

TEST_F(playerTradeTest, ACompletionThatCannotBeDoneChangesNothing) {
  std::vector<ownedItem> full;
  // Thirty stacks with IDs 164 to 193 fill slots 64 to 93, the whole range from which offers can
  // be made.
  for (std::uint32_t slot = 64; slot <= 93; ++slot) full.push_back(stack(100 + slot, slot, 1));
  // Both sides see the abort, and then as their last message a code that differs by side. In both
  // uses the opener is the giver and the invited player the one who cannot receive.
  const auto refusedWith = [&](std::uint32_t forOpener, std::uint32_t forInvited) {
    const auto a = received(opener), b = received(invited);
    EXPECT_EQ(tradeActions(a).back(), 2u);
    EXPECT_EQ(tradeActions(b).back(), 2u);
    EXPECT_EQ(a.back().type, codeType);
    EXPECT_EQ(a.back().words.at(0), forOpener);
    EXPECT_EQ(b.back().type, codeType);
    EXPECT_EQ(b.back().words.at(0), forInvited);
  };

  // The receiver's general slots are all taken.
  give(opener, {plain(11, 64)}, 50);
  give(invited, full, 50);
  open();
  ASSERT_FALSE(offer(opener, 64));
  ASSERT_FALSE(credits(invited, 20));
  ASSERT_FALSE(trade(opener, 1));
  // Being full is found at the second acceptance, not when the item is offered, so offers and the
  // first acceptance still succeed.
  ASSERT_FALSE(trade(invited, 1));
  refusedWith(21, 24);
  EXPECT_EQ(itemIDs(opener), std::vector<std::uint32_t>{11});
  EXPECT_EQ(inventoryOf(invited).Items.size(), 30u);
  EXPECT_EQ(storedOwner(11), opener);
  EXPECT_EQ(storedCredits(invited), 50u);

  // A unique item its receiver already carries.
  give(opener, {{.ID = 31, .Type = 51005, .Template = tradeUniqueTemplate, .Quality = 1, .Slot = 64, .Count = 1}}, 0);
  give(invited, {{.ID = 32, .Type = 51005, .Template = tradeUniqueTemplate, .Quality = 1, .Slot = 64, .Count = 1}}, 0);
  open();
  ASSERT_FALSE(offer(opener, 64));
  ASSERT_FALSE(trade(invited, 1));
  ASSERT_FALSE(trade(opener, 1));
  refusedWith(47, 48);
  EXPECT_EQ(storedOwner(31), opener);

  // More than the credit limit at the end.
  give(opener, {}, 600'000'000);
  give(invited, {}, 600'000'000);
  open();
  ASSERT_FALSE(credits(opener, 500'000'000));
  ASSERT_FALSE(trade(opener, 1));
  ASSERT_FALSE(trade(invited, 1));
  EXPECT_FALSE(parties[opener].client->trade);
  EXPECT_EQ(tradeActions(received(invited)).back(), 2u);
  EXPECT_EQ(storedCredits(opener), 600'000'000u);

  // A failed write: the trade stays open and nobody's inventory changes.
  give(opener, {plain(41, 64)}, 10);
  give(invited, {}, 10);
  open();
  ASSERT_FALSE(offer(opener, 64));
  ASSERT_FALSE(trade(invited, 1));
  // The copy lets the test put the writer back once the empty one has made the commit fail.
  const auto writer = zone->databaseWriter;
  zone->databaseWriter = {};
  // A failed write is returned as an error, unlike the refusals above. The trade is then still
  // open, so nothing was moved in memory ahead of the database.
  EXPECT_TRUE(trade(opener, 1));
  zone->databaseWriter = writer;
  EXPECT_TRUE(parties[opener].client->trade);
  EXPECT_EQ(itemIDs(opener), std::vector<std::uint32_t>{41});
  EXPECT_TRUE(itemIDs(invited).empty());
}

TEST_F(playerTradeTest, OffersThatMayNotBeMadeAbortAndALeaveGivesEverythingBack) {
  // A backpack holding a no-drop item cannot be offered, nor can nothing or a slot outside 64 to 93.
  give(opener, {plain(11, 70), backpack(12, 64), plain(14, 66)}, 30,
       {{12, {{.ID = 13, .Type = 51005, .Template = tradeNoDropTemplate, .Quality = 1, .Slot = 0, .Count = 1}}}});
  give(invited, {}, 0);
  // Slot 64 holds the backpack with the no-drop item, 63 and 94 lie just outside the range, and 65
  // is empty. Each refusal ends the trade, so every pass opens a new one.
  for (std::uint32_t slot : {64u, 63u, 94u, 65u}) {
    open();
    ASSERT_FALSE(offer(opener, slot)) << slot;
    EXPECT_FALSE(parties[opener].client->trade) << slot;
    EXPECT_EQ(tradeActions(received(invited)).back(), 2u) << slot;
  }

  // Offers are withdrawn into the lowest free slots when the opener leaves.
  open();
  // The offers are made from slot 70 first and then 66, and the slots checked at the end follow
  // from this order.
  ASSERT_FALSE(offer(opener, 70));
  ASSERT_FALSE(offer(opener, 66));
  ASSERT_FALSE(credits(opener, 30));
  received(invited);
  // Leaving ends the trade for the player who stays as well: its pointer is cleared and it is sent
  // action 2, then the message that clears the rows.
  leaveWorldClient(*zone, parties[opener].client);
  EXPECT_FALSE(parties[invited].client->trade);
  const auto told = received(invited);
  EXPECT_EQ(tradeActions(told), std::vector<std::uint32_t>{2});
  EXPECT_EQ(told.back().words.at(0), 112u) << "the rows shown are cleared";
  EXPECT_EQ(inventoryOf(opener).Credits, 30u);
  EXPECT_EQ((std::vector<std::uint32_t>{storedOwner(11), storedOwner(12), storedOwner(14)}),
            (std::vector<std::uint32_t>{opener, opener, opener}));
  std::vector<std::uint32_t> slots;
  for (const auto& i : inventoryOf(opener).Items) slots.push_back(i.Slot);
  // The backpack holds 64, so the free slots are 65 and 66 once both offers are out. Item 11 moves
  // from 70 to 65, and item 14 takes 66 again.
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{65, 64, 66}));
}

}  // namespace
}  // namespace qv
