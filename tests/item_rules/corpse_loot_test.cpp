// Corpse loot on one zone over a real world database: who may loot, the
// window opened and closed by the use message with the corpse's credits paid
// on opening, items taken into the inventory (stored, shown to the looter
// and vanishing from other open windows), the refusals, and the corpse
// message.
#include "item_rules/corpse_loot.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/item_packets.hpp"
#include "item_rules/item_routes.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_outcome.hpp"
#include "teams/teams.hpp"
#include "world/npc_state.hpp"

#include "inventory_fixture.hpp"

namespace qv {
namespace {

constexpr std::uint32_t corpseID = 1'000'001;
// The type words by which the tests tell the server's answers apart: lootUse grants or refuses a
// use, lootList fills the window and lootClose shuts it.
constexpr std::uint32_t lootUse = 0x52526858, lootList = 0x4E536976, lootClose = 0x2049527C;
constexpr std::uint32_t action = 0x5E477770, statMessage = 0x2B333D6E;

// The fixture puts the player 3 m from an NPC whose corpse names that player as its looter. Tests
// that move items or cash first call store, so that memory and database agree, then open a window
// with open and empty it with take. Answers to the player are read with received, and those to a
// second player from the connection addWatcher returns.
struct corpseLootTest : inventoryTest {
  std::shared_ptr<character> npc;
  // Shared by the senders of a test and raised by use before it is written, so the first message
  // carries 1 and later ones count up. A message that falls behind is ignored by the handler.
  std::uint32_t sequence = 0;

  // The base SetUp has to run first, because it provides the character, client and zone that are
  // changed here.
  void SetUp() override {
    inventoryTest::SetUp();
    c->position = {100, 0, 100};
    give(playerInventory{});
    npc = std::make_shared<character>();
    npc->id = corpseID;
    npc->npc = true;
    npc->name = "Mire Toad";
    npc->playfield = 950;
    // The player stands at x 100, so the corpse is 3 m away and within the 5 m looting reach.
    npc->position = {103, 0, 100};
    npc->rotation = {0, 0, 0, 1};
    // The number above the low four bits decides how the corpse message is built: 6 gives a
    // creature's layout here, while TheCorpseMessage switches to 1 for a humanoid's.
    npc->appearance = 6 << 4;
    npc->level = 1;
    npc->corpse = box<npcCorpse>::of();
    npc->corpse->looter = player;
    // The zone and the client's set of known NPCs must both hold the corpse. With the client entry
    // erased, canLoot answers false.
    zone->characters[corpseID] = npc;
    client->npcs.insert(corpseID);
  }

  // Stores the dead NPC with `items` on its corpse, as its kill does.
  void store(std::vector<ownedItem> items, std::uint32_t credits = 0) {
    // This has to be a copy, because the same list is moved into the write's drops below.
    npc->corpse->items = items;
    npc->corpse->credits = credits;
    auto write = std::make_shared<npcOutcomeWrite>();
    // The state is taken after the corpse has its items and credits, so the stored row carries the
    // cash that storedCash reads back later.
    write->state = worldState(*zone, *npc, true, {});
    write->drops = std::move(items);
    // A failed commit leaves store at once, before the zone is told of the outcome. The assertion
    // ends only this helper, so the calling test would still run on.
    ASSERT_FALSE(commitWrite(*zone, *write));
    rememberNPCOutcome(*zone, *npc, now(), write->state);
  }

  // A second player with a ready client that knows the corpse.
  std::pair<std::shared_ptr<character>, std::shared_ptr<testing::scriptedConn>> addWatcher(std::uint32_t id) {
    // The copy takes over the player's position, playfield and team, which keeps the watcher in
    // reach of the corpse. The ids and the inventory are replaced so that the two characters are
    // stored and paid apart.
    auto w = std::make_shared<character>(*c);
    w->id = id;
    w->savedProfile.ID = id;
    w->inventory = box<playerInventory>::of();
    zone->characters[id] = w;
    // The connection has no incoming messages to play. It only collects what the server writes to
    // the watcher.
    auto wc = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    zone->clients[id] = readyClient(id, wc, false);
    zone->clients[id]->npcs.insert(corpseID);
    return {w, wc};
  }

  // Builds the 48-byte use message from twelve words. The sender is at byte 8, the sequence at
  // byte 20 and the corpse id at byte 44, and the stale-message check overwrites byte 20.
  std::vector<std::uint8_t> use(std::uint32_t from = player, std::uint32_t corpse = corpseID) {
    std::vector<std::uint8_t> m(48);
    const std::array<std::uint32_t, 12> w{lootUse, characterIdentity, from,  0, 0, ++sequence, 3, 1, characterIdentity,
                                          from,    corpseIdentity,    corpse};
    for (std::size_t i = 0; i < w.size(); ++i) putU32(m, 4 * i, w[i]);
    return m;
  }
  // A use toggles the window: the first call opens it and a second one on the same corpse closes
  // it.
  error open(std::uint32_t from = player) { return handleLootUse(*zone, zone->clients.at(from), use(from)); }
  // The slot is the corpse's own slot number on page 107. Destination 111 asks for any free slot,
  // which is the one destination the tests see accepted.
  error take(std::uint32_t slot, std::uint32_t from = player) {
    return takeLoot(*zone, zone->clients.at(from), message(itemMove, {107, slot, characterIdentity, from, 111}, from));
  }
};

TEST_F(corpseLootTest, WhoMayLoot) {
  store({});
  playerTeam team;
  team.id = 40;
  // A team of 0 means none, for the corpse as well as for the player.
  struct lootCase {
    const char* name;
    std::uint32_t looter, corpseTeam, lootOrder, playerTeam;
    std::chrono::seconds expiresIn;  // 0: never; negative: already past
    vec3 at;
    bool known;
    std::uint32_t playfield;
    bool want;
  };
  // The corpse lies at x 103, so x 98 is exactly 5 m away and still allowed, while 97.99 is 5.01 m
  // and refused. The team rows with looter 8 show the right coming from membership, and "left the
  // team" shows that being the named looter is not enough once the corpse belongs to a team.
  const std::vector<lootCase> cases = {
      {"own corpse", player, 0, 0, 0, std::chrono::seconds(0), {100, 0, 100}, true, 950, true},
      {"another's corpse", 8, 0, 0, 0, std::chrono::seconds(0), {100, 0, 100}, true, 950, false},
      {"team corpse, free for all", 8, 40, 0, 40, std::chrono::seconds(0), {100, 0, 100}, true, 950, true},
      {"team corpse, leader only", 8, 40, 1, 40, std::chrono::seconds(0), {100, 0, 100}, true, 950, false},
      {"team corpse, named looter", player, 40, 2, 40, std::chrono::seconds(0), {100, 0, 100}, true, 950, true},
      {"left the team", player, 40, 0, 0, std::chrono::seconds(0), {100, 0, 100}, true, 950, false},
      {"still lying", player, 0, 0, 0, std::chrono::seconds(5), {100, 0, 100}, true, 950, true},
      {"expired", player, 0, 0, 0, std::chrono::seconds(-1), {100, 0, 100}, true, 950, false},
      {"5 m away", player, 0, 0, 0, std::chrono::seconds(0), {98, 0, 100}, true, 950, true},
      {"5.01 m away", player, 0, 0, 0, std::chrono::seconds(0), {97.99f, 0, 100}, true, 950, false},
      {"not known", player, 0, 0, 0, std::chrono::seconds(0), {100, 0, 100}, false, 950, false},
      {"other playfield", player, 0, 0, 0, std::chrono::seconds(0), {100, 0, 100}, true, 951, false},
  };
  // Every field is set again in each round, because the rows share one corpse, character and
  // client.
  for (const lootCase& k : cases) {
    SCOPED_TRACE(k.name);
    npc->corpse->looter = k.looter;
    npc->corpse->team = k.corpseTeam;
    npc->corpse->lootOrder = k.lootOrder;
    // Zero seconds becomes the default time, which stands for no expiry; any other value is
    // counted from now.
    npc->corpse->expiresAt = k.expiresIn.count() == 0 ? wallTime{} : now() + k.expiresIn;
    c->team = k.playerTeam ? std::make_shared<const playerTeam>(team) : std::shared_ptr<const playerTeam>();
    c->position = k.at;
    c->playfield = k.playfield;
    if (k.known) client->npcs.insert(corpseID);
    else client->npcs.erase(corpseID);
    EXPECT_EQ(canLoot(*zone, *client, corpseID, now()), k.want);
  }
  // The last row left the player in another playfield. Everything that could refuse by itself is
  // put back, so the absent corpse is the sole reason for the answer.
  npc->health = 0;
  npc->corpse.reset();
  c->team = nullptr;
  c->position = {100, 0, 100};
  c->playfield = 950;
  client->npcs.insert(corpseID);
  EXPECT_FALSE(canLoot(*zone, *client, corpseID, now())) << "no corpse";
}

TEST_F(corpseLootTest, OpeningPaysTheCreditsOnceAndASecondUseCloses) {
  // The items lie in slots 0 and 3, so the list must send their real slots and not their
  // positions.
  store({plain(201, 0), stack(202, 3, 1)}, 100'001);
  auto [watcher, watcherConn] = addWatcher(8);
  // Reads the corpse's cash from the database and not from memory. A failed query or an absent row
  // fails the check and gives -1, which no expected balance equals.
  const auto storedCash = [&] {
    auto v = db->queryValue<std::int64_t>("SELECT credits FROM npcs WHERE id=?", corpseID);
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : -1;
  };
  ASSERT_EQ(storedCash(), 100'001);
  ASSERT_FALSE(open());
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(typeOf(sent[0]), lootUse);
  // The first word of the answer is 1 when the use is granted and 2 when it is refused.
  EXPECT_EQ(word(sent[0], 0), 1u);
  EXPECT_EQ(word(sent[0], 7), corpseID);
  EXPECT_EQ(typeOf(sent[1]), lootList);
  // Counts are sent as one more than the number of entries, times 1009, so two items give 3 *
  // 1009.
  EXPECT_EQ(word(sent[1], 0), 3 * 1009u);
  // After the count come eight words for each item, starting with its slot and holding its type,
  // id and the template twice. The corpse's identity follows, and the last word, 1, marks a list
  // that opens the window.
  EXPECT_EQ(words(sent[1], 21), (std::vector<std::uint32_t>{3 * 1009u,
                                                            0,
                                                            0x30001,
                                                            51022,
                                                            201,
                                                            plainTemplate,
                                                            plainTemplate,
                                                            1,
                                                            0,
                                                            3,
                                                            0x30001,
                                                            51005,
                                                            202,
                                                            stackTemplate,
                                                            stackTemplate,
                                                            1,
                                                            0,
                                                            corpseIdentity,
                                                            corpseID,
                                                            0,
                                                            1}));
  // The client remembers which corpse its window shows. take and the close action both depend on
  // this value, and 0 means no window.
  EXPECT_EQ(client->lootCorpse, corpseID);
  EXPECT_EQ(c->inventory->Credits, 100u) << "corpse cash above 100,000 pays 100";
  EXPECT_EQ(npc->corpse->credits, 0u);
  auto credits = db->queryValue<std::int64_t>("SELECT credits FROM players WHERE id=?", player);
  ASSERT_TRUE(credits && *credits);
  EXPECT_EQ(**credits, 100);
  // The emptied corpse is stored with the balance, before any checkpoint: a
  // restart now cannot pay the same cash twice.
  EXPECT_EQ(storedCash(), 0);
  // The watcher knows the corpse but has no window on it, so it gets the stat message with the new
  // value 0 and no list.
  auto seen = splitPackets(watcherConn->written());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(typeOf(seen[0]), statMessage);
  EXPECT_EQ(identityTypeOf(seen[0]), corpseIdentity);
  EXPECT_EQ(words(seen[0], 2), (std::vector<std::uint32_t>{61, 0}));

  // The same corpse again closes the window, still granted; nothing more is paid.
  ASSERT_FALSE(open());
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  // Closing is answered as granted too, so what tells it from opening is the second packet, not
  // the first.
  EXPECT_EQ(word(sent[0], 0), 1u);
  EXPECT_EQ(typeOf(sent[1]), lootClose);
  EXPECT_EQ(words(sent[1], 4), (std::vector<std::uint32_t>{1, 102, characterIdentity, player}));
  EXPECT_EQ(client->lootCorpse, 0u);
  EXPECT_EQ(c->inventory->Credits, 100u);

  // A stale sequence and a wrong length are ignored; another's corpse is refused.
  auto stale = use();
  // Two uses were handled and this one was built with 3. Writing 1 back makes it older than the
  // last one seen.
  putU32(stale, 20, 1);
  ASSERT_FALSE(handleLootUse(*zone, client, stale));
  auto longer = use();
  // One byte more than the fixed 48 is enough for the message to be dropped without an answer.
  longer.push_back(0);
  ASSERT_FALSE(handleLootUse(*zone, client, longer));
  EXPECT_TRUE(received().empty());
  // The corpse has no team, so naming another looter takes the right away. The use is answered
  // with 2 alone, without a list.
  npc->corpse->looter = 8;
  ASSERT_FALSE(open());
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(word(sent[0], 0), 2u);
  EXPECT_EQ(client->lootCorpse, 0u);
}

TEST_F(corpseLootTest, CreditsPastTheLimitAreForfeited) {
  playerInventory rich;
  // With the 20 from the corpse the balance would be 1,000,000,010. The payment is not cut down to
  // fit: the player gets nothing and the corpse is emptied all the same.
  rich.Credits = 999'999'990;
  give(rich);
  store({}, 20);
  ASSERT_FALSE(open());
  EXPECT_EQ(c->inventory->Credits, 999'999'990u);
  EXPECT_EQ(npc->corpse->credits, 0u);
}

TEST_F(corpseLootTest, TakingMovesTheItemAndOtherWindowsFollow) {
  store({plain(201, 0), plain(202, 1)});
  // The corpse still names the first player as looter, so character 8 can open it only through the
  // shared team.
  npc->corpse->team = 40;  // free for all members
  playerTeam team;
  team.id = 40;
  c->team = std::make_shared<const playerTeam>(team);
  auto [mate, mateConn] = addWatcher(8);
  mate->team = std::make_shared<const playerTeam>(team);
  playerInventory held;
  held.LastID = 5;
  // Slot 64 is occupied, so the taken item has to land in 65.
  held.Items = {plain(5, 64)};
  give(held);
  ASSERT_FALSE(open());
  ASSERT_FALSE(open(8));
  received();
  // The connection keeps everything written since its start, so the count so far marks where the
  // packets caused by the take begin.
  const std::size_t mateSeen = splitPackets(mateConn->written()).size();

  ASSERT_FALSE(take(1));
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(typeOf(sent[0]), itemMove);
  // The echo carries the slot that was chosen, 65, in place of the requested 111.
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{107, 1, characterIdentity, player, 65}));
  EXPECT_EQ(slotOf(202), 65u);
  // The id comes from the zone and not from this inventory, whose LastID was 5, so the take has to
  // raise it to at least 202.
  EXPECT_GE(c->inventory->LastID, 202u);
  EXPECT_EQ(storedAt(202), "P65");
  ASSERT_EQ(npc->corpse->items.size(), 1u);
  EXPECT_EQ(npc->corpse->items[0].ID, 201u);
  auto mateSaw = splitPackets(mateConn->written());
  // The other window first has slot 1 of page 107 removed by action 112, then receives the
  // shortened list.
  ASSERT_EQ(mateSaw.size(), mateSeen + 2);
  EXPECT_EQ(words(mateSaw[mateSeen], 5), (std::vector<std::uint32_t>{112, 107, 1, 0, 0}));
  EXPECT_EQ(typeOf(mateSaw[mateSeen + 1]), lootList);
  EXPECT_EQ(word(mateSaw[mateSeen + 1], 0), 2 * 1009u);
  // With one item the last word is at index 12: one for the count, eight for the item and three
  // before the flag. It is 0 because this list refreshes an open window.
  EXPECT_EQ(word(mateSaw[mateSeen + 1], 12), 0u) << "not the open flag";

  // A slot the corpse no longer holds: refused, emptied and listed again.
  ASSERT_FALSE(take(1));
  sent = received();
  ASSERT_EQ(sent.size(), 3u);
  // Action 146 refuses the move, 112 clears the slot from the view and the new list shows what is
  // left.
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{146, 107, 1, 0, 0}));
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{112, 107, 1, 0, 0}));
  EXPECT_EQ(typeOf(sent[2]), lootList);

  // A destination other than any free slot is ignored.
  ASSERT_FALSE(takeLoot(*zone, client, message(itemMove, {107, 0, characterIdentity, player, 70})));
  EXPECT_TRUE(received().empty());
}

TEST_F(corpseLootTest, ABagTakenFromACorpseBringsItsContents) {
  store({backpack(203, 0)});
  // The bag holds a stack, stored inside it.
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (204, 51005, ?, 1, 5, 0)",
                        stackTemplate));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (204, 203, 0)"));
  // The zone keeps its own record of items and placements beside the tables, so the stack is
  // entered in both.
  zone->items[204] = recordItem(content, stack(204, 0, 5), {});
  // The slot names count from one, so container slot 0 is slot_1.
  zone->items.at(203).Slots["slot_1"] = 204u;
  zone->itemPlacements[204] = packedAt(203, 0);
  zone->nextItem = std::max(zone->nextItem, 204u);  // the zone knows every item it holds
  ASSERT_FALSE(open());
  received();
  error err = take(0);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(slotOf(203), 64u);
  // The contents arrive under the bag's id, and the stack keeps its slot 0 inside the bag while
  // the bag itself moves to 64.
  ASSERT_TRUE(c->inventory->Containers.contains(203));
  ASSERT_EQ(c->inventory->Containers.at(203).size(), 1u);
  EXPECT_EQ(c->inventory->Containers.at(203)[0].ID, 204u);
  EXPECT_EQ(storedAt(203), "P64");
  EXPECT_EQ(storedAt(204), "B203:0");
  EXPECT_TRUE(npc->corpse->items.empty());
}

TEST_F(corpseLootTest, AFailedSaveGivesTheCorpseItsListBack) {
  store({plain(201, 0), plain(202, 1)});
  ASSERT_FALSE(open());
  received();
  const auto writer = zone->databaseWriter;
  // Without a writer the save fails, which makes the take run its way back.
  zone->databaseWriter = {};
  EXPECT_TRUE(take(1)) << "the save's error is the take's";
  zone->databaseWriter = writer;
  // The list must return with its order and slots unchanged, or the client's open window would no
  // longer match it.
  EXPECT_EQ(npc->corpse->items, (std::vector<ownedItem>{plain(201, 0), plain(202, 1)}));
  EXPECT_TRUE(c->inventory->Items.empty());
  // The echo may go out only after the save succeeded, otherwise the looter would see an item that
  // is not stored.
  EXPECT_TRUE(received().empty()) << "nothing is shown";
  // The item can still be taken afterwards.
  ASSERT_FALSE(take(1));
  EXPECT_EQ(storedAt(202), "P64");
}

TEST_F(corpseLootTest, AFullInventoryOrALostRightRefusesTheTake) {
  store({plain(201, 0)});
  playerInventory full;
  full.LastID = 200;
  // Fills the inventory from its first slot to its last, so the take finds no free one.
  for (std::uint32_t s = 0; s < inventorySlotCount; ++s) full.Items.push_back(plain(100 + s, firstInventorySlot + s));
  give(full);
  ASSERT_FALSE(open());
  received();
  ASSERT_FALSE(take(0));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  // A lack of space refuses the move and sends the list again, but the window stays open because
  // the right to loot still holds.
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{146, 107, 0, 0, 0}));
  EXPECT_EQ(typeOf(sent[1]), lootList);
  EXPECT_EQ(npc->corpse->items.size(), 1u);
  EXPECT_EQ(client->lootCorpse, corpseID);

  // The corpse's time ran out while the window was open: refused and closed.
  npc->corpse->expiresAt = now();
  // The right is checked again at the take, not just at the opening. Once it is lost the refusal
  // is followed by a close in place of a list.
  ASSERT_FALSE(take(0));
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(words(sent[0], 5), (std::vector<std::uint32_t>{146, 107, 0, 0, 0}));
  EXPECT_EQ(typeOf(sent[1]), lootClose);
  EXPECT_EQ(client->lootCorpse, 0u);

  // Without an open window a take is ignored.
  ASSERT_FALSE(take(0));
  EXPECT_TRUE(received().empty());
}

TEST_F(corpseLootTest, TheCloseActionClosesOnlyTheOpenCorpse) {
  store({});
  client->target = true;
  // The window is set directly and not through open, so no packets are waiting when the test
  // checks that the close action sends none.
  client->lootCorpse = corpseID;
  const auto close = [&](std::uint32_t corpse) {
    return handleLootClose(*zone, client, message(action, {142, 0, 0, corpseIdentity, corpse}));
  };
  // An action that names another corpse must leave the open window alone.
  ASSERT_FALSE(close(corpseID + 1));
  EXPECT_EQ(client->lootCorpse, corpseID);
  ASSERT_FALSE(close(corpseID));
  EXPECT_EQ(client->lootCorpse, 0u);
  EXPECT_TRUE(received().empty());
  client->target = false;  // the earlier layout never closes by action
  client->lootCorpse = corpseID;
  ASSERT_FALSE(close(corpseID));
  EXPECT_EQ(client->lootCorpse, corpseID);
}

TEST_F(corpseLootTest, CorpsesThatGoOrChangeCloseOrRefreshTheWindowsOnThem) {
  store({plain(201, 0)});
  // None of these three ids has a character in the zone; corpseID alone does.
  constexpr std::uint32_t goneCorpse = 1'000'002, lostCorpse = 1'000'003, otherCorpse = 1'000'004;
  addWatcher(8);
  addWatcher(9);
  addWatcher(10);
  client->lootCorpse = corpseID;                   // changed: stays open with the new list
  zone->clients.at(8)->lootCorpse = goneCorpse;    // removed: closed
  zone->clients.at(9)->lootCorpse = lostCorpse;    // changed, but no longer in the zone: left as it is
  zone->clients.at(10)->lootCorpse = otherCorpse;  // neither
  combatOutbox outbox;
  // The first list holds removed corpses and the second changed ones. The packets go to the
  // outbox, not to the connections, so the checks read the queue of each client.
  corpsesChanged(*zone, {goneCorpse}, {corpseID, lostCorpse}, outbox);
  const auto queued = [&](std::uint32_t id) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& packet : queuedFor(outbox, *zone->clients.at(id))) out.push_back(*packet);
    return out;
  };
  EXPECT_EQ(client->lootCorpse, corpseID);
  // The last argument is false because the window is already open and only its content is
  // refreshed.
  EXPECT_EQ(queued(player), std::vector<std::vector<std::uint8_t>>{lootInventoryPacket(*zone, player, *npc, false)});
  EXPECT_EQ(zone->clients.at(8)->lootCorpse, 0u);
  EXPECT_EQ(queued(8), std::vector<std::vector<std::uint8_t>>{lootClosePacket(8, goneCorpse)});
  // A changed corpse that the zone cannot find gives nothing to list, so the window is neither
  // refreshed nor closed.
  EXPECT_EQ(zone->clients.at(9)->lootCorpse, lostCorpse);
  EXPECT_TRUE(queued(9).empty());
  EXPECT_EQ(zone->clients.at(10)->lootCorpse, otherCorpse);
  EXPECT_TRUE(queued(10).empty());
}

TEST_F(corpseLootTest, TheCorpseMessage) {
  Monster toad;
  toad.MonsterData = 31004;
  toad.Mesh = 8304;
  toad.DeathAnimations = {704, 705};
  // The table holds a pointer, so toad has to live until both corpse messages are built.
  content.MonstersByData[31004] = &toad;
  npc->monsterData = 31004;
  npc->health = 0;
  npc->corpse->credits = 12;
  npc->corpse->team = 40;
  npc->corpse->lootOrder = 0;
  const auto p = corpsePacket(*zone, *npc);
  EXPECT_EQ(typeOf(p), 0x4F474E05u);
  EXPECT_EQ(identityTypeOf(p), corpseIdentity);
  EXPECT_EQ(aboutOf(p), corpseID);
  EXPECT_EQ(words(p, 4), (std::vector<std::uint32_t>{7, 11, 0, 0}));
  EXPECT_EQ(word(p, 11), 950u);
  // After the 16-bit zero: the stat count and the creature's 11 pairs.
  const std::size_t stats = 36 + 14 * 4 + 2;
  // Eleven pairs are counted as (11 + 1) * 1009.
  EXPECT_EQ(getU32(p, stats), 12 * 1009u);
  // Each pair takes eight bytes after the four-byte count, so this is the third pair, whose value
  // is the creature's mesh.
  EXPECT_EQ(getU32(p, stats + 4 + 2 * 8), 42u);
  EXPECT_EQ(getU32(p, stats + 4 + 2 * 8 + 4), 8304u);
  EXPECT_EQ(getU32(p, stats + 4 + 10 * 8 + 4), 12u) << "the corpse credits";
  const std::size_t name = stats + 4 + 11 * 8;
  const std::string remains = "Remains of Mire Toad";
  // The text has 20 characters and the length counts one closing byte as well, giving 21. The next
  // block therefore starts 25 bytes after the name's offset.
  EXPECT_EQ(getU32(p, name), remains.size() + 1);
  EXPECT_EQ(std::string(p.begin() + std::ptrdiff_t(name + 4), p.begin() + std::ptrdiff_t(name + 4 + remains.size())),
            remains);
  const std::size_t block = name + 4 + remains.size() + 1;
  EXPECT_EQ(getU32(p, block + 15 * 4), 704u) << "the first death animation";
  // An empty list still sends a count, (0 + 1) * 1009.
  EXPECT_EQ(getU32(p, block + 20 * 4), 1009u) << "no looks for a creature";
  std::vector<std::uint32_t> loot;
  for (std::size_t i = 0; i < 6; ++i) loot.push_back(getU32(p, block + 21 * 4 + 4 * i));
  EXPECT_EQ(loot, (std::vector<std::uint32_t>{0, 40, 3, 0, player, 0})) << "a team corpse free for all";
  // The block starts at byte 211, so whole words alone would not bring the packet to a multiple of
  // four.
  EXPECT_EQ(p.size() % 4, 0u);

  // A humanoid carries a head mesh and five looks.
  npc->appearance = 1 << 4;
  const auto h = corpsePacket(*zone, *npc);
  // The head mesh is a twelfth pair, so the count rises to 13 * 1009.
  EXPECT_EQ(getU32(h, stats), 13 * 1009u);
  EXPECT_EQ(getU32(h, stats + 4 + 11 * 8), 64u);
  // The added pair moves everything behind it by eight bytes, and five looks are counted as 6 *
  // 1009.
  EXPECT_EQ(getU32(h, block + 8 + 20 * 4), 6 * 1009u);
}

}  // namespace
}  // namespace qv
