// One zone's part in a player's deletion, prepared on copies and applied
// afterwards: who is touched (holders of deleted items, players under the
// deleted player's nanos, trade partners) and reconnects, who is left alone,
// the deleted player's connection cut, loot windows closed or refreshed,
// backpacks showing the freed slot, actors a sleeping zone knows only as
// saved NPCs, a guest of the deleted player's mission world sent out by its
// entrance, and a preparation that fails changing nothing.
#include "session/player_deletion.hpp"

#include "assets/embedded_fs.hpp"
#include "geometry/scene_geometry.hpp"
#include "mission_rules/mission_travel.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/player_trade.hpp"
#include "protocol/message_types.hpp"
#include "world/character_stats.hpp"
#include "world/item_store.hpp"

#include "support/scripted_conn.hpp"

#include "../world/item_templates.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::uint32_t teleportMessage = 0x43197D22;
constexpr std::uint32_t characterActionMessage = 0x5E477770;
constexpr std::uint32_t windowCloseMessage = 0x2049527C;
constexpr std::uint32_t containerContentsMessage = 0x4E536976;

std::uint32_t typeOf(const std::vector<std::uint8_t>& p) {
  return p.size() >= 24 && getU16(p, 2) == gameMessagePacketType ? getU32(p, 20) : 0;
}

class PlayerDeletionZoneTest : public zoneTest {
 protected:
  void SetUp() override {
    zoneTest::SetUp();
    addItemTemplate(content, backpackTemplate, 51017, 0);
    addPlainTemplate(content);
    zone->worldPort = 7501;
    zone->playfield = 4001;
  }

  std::shared_ptr<character> addPlayer(std::uint32_t id, playerInventory inv = {}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "Walker " + std::to_string(id);
    c->playfield = 4001;
    c->position = {50, 10, 50};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->profession = 1;
    c->stats = defaultCharacterStats(*zone->statTables, 1);
    c->health = maximumHealth(*zone->statTables, *c);
    c->inventory = box<playerInventory>::of(std::move(inv));
    c->savedProfile.ID = id;
    zone->characters[id] = c;
    return c;
  }
  // Places an item: in a player's inventory when `player`, else in backpack `bag`.
  void place(const ownedItem& item, std::uint32_t player, std::uint32_t bag) {
    zone->items[item.ID] = recordItem(content, item, {});
    itemPlacement p;
    p.Player = player;
    p.Backpack = bag;
    p.Slot = item.Slot;
    zone->itemPlacements[item.ID] = p;
  }
  std::shared_ptr<worldClient> connect(std::uint32_t id, std::vector<std::uint32_t> sees = {}) {
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{}, "127.0.0.1");
    conns[id] = conn;
    auto client = readyClient(id, conn, false);
    client->remoteAddress = "127.0.0.1:40000";
    for (std::uint32_t other : sees) client->players.insert(other);
    zone->clients[id] = client;
    return client;
  }
  std::vector<std::uint32_t> types(std::uint32_t id) {
    std::vector<std::uint32_t> out;
    for (const auto& p : splitPackets(conns.at(id)->written())) out.push_back(typeOf(p));
    return out;
  }
  bool received(std::uint32_t id, std::uint32_t type) {
    const auto t = types(id);
    return std::find(t.begin(), t.end(), type) != t.end();
  }
  std::set<std::uint32_t> updated(const playerDeletion& plan) {
    std::set<std::uint32_t> out;
    for (const auto& w : plan.updates) out.insert(static_cast<const recordUpdate&>(*w).id);
    return out;
  }

  // The traces set above, noted as the zone's own paths (a cast, a hit, a
  // follow, a load) note them.
  void noteEveryTrace() {
    for (const auto& [id, c] : zone->characters) noteTraces(*zone, *c);
  }

  std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>> conns;
};

TEST_F(PlayerDeletionZoneTest, TouchedPlayersReconnectAndTheRestIsLeftAlone) {
  // 7 is deleted: it owns pet 1000002 and items 101 (in 8's backpack 200)
  // and 102 (on NPC 1000003's corpse).
  addPlayer(7);
  connect(7);
  auto pet = std::make_shared<character>();
  pet->id = 1000002;
  pet->npc = true;
  pet->playfield = 4001;
  pet->pet = box<ownedPet>::of(ownedPet{.owner = 7});
  pet->corpse = box<npcCorpse>::of();
  zone->characters[pet->id] = pet;
  zone->characters[7]->pets.insert(pet->id);

  playerInventory held;
  held.Items.push_back(backpack(200, 64));
  held.Containers[200] = {plain(101, 0), plain(103, 1)};
  auto holder = addPlayer(8, held);
  place(backpack(200, 64), 8, 0);
  place(plain(101, 0), 0, 200);
  place(plain(103, 1), 0, 200);
  zone->items[200].Slots = {{"slot_1", 101}, {"slot_2", 103}};
  connect(8);

  auto bystander = addPlayer(9);
  connect(9, {7, 10});
  zone->clients[9]->lootCorpse = 1000002;  // looting the pet's corpse

  auto debuffed = addPlayer(10);
  debuffed->health = 1'000'000;  // above any maximum: capped
  debuffed->activeNanos.push_back(activeNano{.program = 300, .caster = 7});
  debuffed->activeNanos.push_back(activeNano{.program = 301, .caster = 9});
  connect(10);

  addPlayer(11);
  auto partner = connect(11);
  auto trade = std::make_shared<playerTrade>();
  trade->ids = {8, 11};
  trade->clients = {zone->clients[8], partner};
  zone->clients[8]->trade = trade;
  partner->trade = trade;

  auto npc = addNPC(1000003, 4001);
  npc->corpse = box<npcCorpse>::of();
  npc->corpse->looter = 7;
  npc->corpse->items = {plain(102, 0), plain(104, 1)};
  npc->damageContributors[{7, 0}] = 40;
  npc->leadingContributor = {7, 0};
  addPlayer(12);
  connect(12)->lootCorpse = 1000003;

  playerDeletion plan(7);
  plan.actors = {7, 1000002};
  plan.items = {101, 102};
  noteEveryTrace();
  auto apply = preparePlayerDeletion(*zone, plan);
  ASSERT_TRUE(apply) << apply.error();
  // Preparing changed nothing live.
  EXPECT_EQ(holder->inventory->Containers[200].size(), 2u);
  EXPECT_EQ(debuffed->activeNanos.size(), 2u);
  EXPECT_TRUE(zone->clients.contains(7));
  EXPECT_EQ(updated(plan), (std::set<std::uint32_t>{8, 10})) << "one stored record per changed character";

  ASSERT_FALSE((*apply)());

  // The deleted player and its pet are gone; its connection is cut.
  EXPECT_FALSE(zone->characters.contains(7));
  EXPECT_FALSE(zone->characters.contains(1000002));
  EXPECT_FALSE(zone->clients.contains(7));
  EXPECT_FALSE(received(7, teleportMessage));
  EXPECT_TRUE(conns[7]->closed());
  // The holder lost the item, its backpack shows the slot empty, it reconnects.
  EXPECT_EQ(holder->inventory->Containers[200], (std::vector<ownedItem>{plain(103, 1)}));
  EXPECT_EQ(zone->items[200].Slots.at("slot_1"), std::nullopt);
  EXPECT_EQ(zone->items[200].Slots.at("slot_2"), 103u);
  EXPECT_FALSE(zone->items.contains(101));
  EXPECT_FALSE(zone->itemPlacements.contains(101));
  EXPECT_TRUE(received(8, teleportMessage));
  // The debuffed player loses 7's nano only, is capped and reconnects; 9, who
  // sees him, is told the nano ended.
  EXPECT_EQ(debuffed->activeNanos, (std::vector<activeNano>{activeNano{.program = 301, .caster = 9}}));
  EXPECT_EQ(debuffed->health, maximumHealth(*zone->statTables, *debuffed));
  EXPECT_EQ(debuffed->savedVitals.Health, debuffed->health);
  EXPECT_TRUE(received(10, teleportMessage));
  EXPECT_TRUE(received(9, characterActionMessage));
  // The trade partner lost the trade and reconnects though nothing of his changed.
  EXPECT_FALSE(partner->trade);
  EXPECT_TRUE(received(11, teleportMessage));
  // 9 was not touched: still connected here, no reconnect; its loot window on
  // the pet's corpse is closed and it no longer sees 7.
  EXPECT_TRUE(zone->clients.contains(9));
  EXPECT_FALSE(received(9, teleportMessage));
  EXPECT_TRUE(received(9, windowCloseMessage));
  EXPECT_EQ(zone->clients[9]->lootCorpse, 0u);
  EXPECT_FALSE(zone->clients[9]->players.contains(7));
  // The NPC's corpse lost the deleted item; its looter sees the new list.
  EXPECT_EQ(npc->corpse->items, (std::vector<ownedItem>{plain(104, 1)}));
  EXPECT_EQ(npc->corpse->looter, 0u);
  EXPECT_TRUE(npc->damageContributors.empty());
  EXPECT_EQ(npc->leadingContributor, damageContributor{});
  EXPECT_TRUE(received(12, containerContentsMessage));
  EXPECT_TRUE(zone->clients.contains(12));
  (void)bystander;
}

TEST_F(PlayerDeletionZoneTest, ATradeOfTheDeletedPlayerEndsWithoutAWriteOrAMessage) {
  // 7 is deleted while 8 offers it an item: once the deletion has committed,
  // nothing may store 7 again, and neither side is told the trade ended.
  auto deleted = addPlayer(7);
  auto partner = addPlayer(8);
  ASSERT_FALSE(saveInventory(*zone, *deleted, playerInventory{}));
  playerInventory offer;
  offer.Items.push_back(plain(300, 64));
  offer.LastID = 300;
  ASSERT_FALSE(saveInventory(*zone, *partner, offer));
  connect(7);
  auto partnerClient = connect(8);
  auto trade = std::make_shared<playerTrade>();
  trade->ids = {7, 8};
  trade->clients = {zone->clients[7], partnerClient};
  trade->items[1][0] = plain(300, 64);
  zone->clients[7]->trade = trade;
  partnerClient->trade = trade;

  playerDeletion plan(7);
  ASSERT_FALSE(plan.load(*db));
  noteEveryTrace();
  auto apply = preparePlayerDeletion(*zone, plan);
  ASSERT_TRUE(apply) << apply.error();
  ASSERT_FALSE(world.writer.commit(plan));
  ASSERT_FALSE((*apply)());

  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 7"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id = 7"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_locations WHERE item_id = 300 AND player_id = 8"), 1);
  EXPECT_FALSE(partnerClient->trade);
  EXPECT_FALSE(received(7, tradeMessage));
  EXPECT_FALSE(received(8, tradeMessage));
  EXPECT_TRUE(received(8, teleportMessage)) << "the partner reconnects";
  EXPECT_EQ(partner->inventory->Items, offer.Items) << "the offer never left its place";
}

TEST_F(PlayerDeletionZoneTest, ASleepingZoneForgetsActorsItKnowsOnlyAsSavedNPCs) {
  zone->savedNPCs.emplace();
  (*zone->savedNPCs)[1000005] = savedNPC{};
  zone->activeNPCs = {1000005};
  playerDeletion plan(7);
  plan.actors = {7, 1000005};
  noteEveryTrace();
  auto apply = preparePlayerDeletion(*zone, plan);
  ASSERT_TRUE(apply) << apply.error();
  EXPECT_TRUE(plan.updates.empty());
  ASSERT_FALSE((*apply)());
  EXPECT_FALSE(zone->savedNPCs->contains(1000005));
  EXPECT_FALSE(zone->activeNPCs.contains(1000005));
}

TEST_F(PlayerDeletionZoneTest, APlayerInTheMissionWorldWithNowhereToGoFailsThePreparation) {
  // This zone is 7's mission world; without a scene there is no way out.
  zone->playfield = 70000;
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 500;
  mission->owner = 7;
  mission->world = 70000;
  zone->missionExpiry.push_back(mission);
  auto guest = addPlayer(8);
  guest->playfield = 70000;
  playerDeletion plan(7);
  plan.actors = {7};
  noteEveryTrace();
  auto apply = preparePlayerDeletion(*zone, plan);
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message(), "the world has no scene geometry");
  EXPECT_TRUE(plan.updates.empty());
  EXPECT_EQ(guest->playfield, 70000u);
}

TEST_F(PlayerDeletionZoneTest, AGuestInTheMissionWorldLeavesByItsEntranceAndReconnects) {
  static const std::shared_ptr<sceneGeometry> shipped = [] {
    auto g = readSceneGeometry(embeddedFiles().sub("assets"));
    if (!g) throw std::runtime_error(g.error().message());
    return *g;
  }();
  zone->geometry = shipped;
  // This zone is 7's mission world, entered from 705.
  zone->playfield = 70000;
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 500;
  mission->owner = 7;
  mission->world = 70000;
  mission->offer.definition.Playfield = 705;
  mission->offer.definition.Entrance = 3221226241;
  zone->missionExpiry.push_back(mission);
  auto guest = addPlayer(8);
  guest->playfield = 70000;
  guest->activeNanos.push_back(activeNano{.program = missionWorldNanoProgram, .caster = 8});
  guest->activeNanos.push_back(activeNano{.program = 301, .caster = 8});
  connect(8);
  auto outside = missionReturn(*zone, *guest, *mission);
  ASSERT_TRUE(outside) << outside.error();

  playerDeletion plan(7);
  plan.actors = {7};
  noteEveryTrace();
  auto apply = preparePlayerDeletion(*zone, plan);
  ASSERT_TRUE(apply) << apply.error();
  EXPECT_EQ(updated(plan), (std::set<std::uint32_t>{8})) << "the guest's new place is stored with the deletion";
  EXPECT_EQ(guest->playfield, 70000u) << "nothing moves before the commit";

  ASSERT_FALSE((*apply)());
  EXPECT_EQ(guest->playfield, 705u);
  EXPECT_EQ(guest->position, outside->Position);
  EXPECT_EQ(guest->activeNanos, (std::vector<activeNano>{activeNano{.program = 301, .caster = 8}}))
      << "the mission world's mark is gone, the rest stays";
  EXPECT_TRUE(received(8, teleportMessage));
  EXPECT_EQ(zone->retiredMission, mission) << "the mission world is torn down";
}

}  // namespace
}  // namespace qv
