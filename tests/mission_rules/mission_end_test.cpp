// The end of a mission in a zone without a world directory: an abandonment
// takes every key (inventory, bank, backpack) and moves the players inside
// out in one write or changes nothing; a completion pays the owner at the
// booth; an expiry retires what ran out, telling only those not yet told.
#include "database/mission_rows.hpp"
#include "geometry/mission_layout.hpp"
#include "item_rules/bank.hpp"
#include "item_rules/item_routes.hpp"
#include "items/item_templates.hpp"
#include "mission_rules/mission_completion.hpp"
#include "mission_rules/mission_retirement.hpp"
#include "mission_rules/mission_ticks.hpp"
#include "missions/accepted_mission.hpp"
#include "npc_rules/navigation_workers.hpp"

#include "mission_fixture.hpp"

#include <algorithm>
#include <chrono>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes an accepted mission to each of its ends, then checks the database, the zone's memory and
// the packets each client got. missionEndTest accepts the mission; abandonTest adds a teammate
// with copied keys and a player inside, completionTest the objective and a place within reach of
// the booth. Abandonment and completion enter through the message handlers, expiry through the
// mission ticks and a manual clock. Two tests plant a trigger that fails the delete, to show that
// memory changes only when the write succeeds.
constexpr std::uint32_t keyTemplate = 28577;
constexpr std::uint32_t satchelType = 51017, satchelTemplate = 300030;

struct missionEndTest : missionZoneTest {
  // Does not own the mission. Tests that need its id or world after a removal copy them first,
  // because the object may be gone by then.
  acceptedMission* mission = nullptr;

  // Player 1 accepts a mission at the solo booth (its key in slot 64).
  void SetUp() override {
    missionZoneTest::SetUp();
    addPlayer(1);
    ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(1), missionRequest(1, soloBooth)));
    ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), acceptance(1)));
    received(1);
    mission = player(1).missions.at(0).get();
  }
  // Stores `inventory` as the player's and installs it.
  void give(std::uint32_t id, const playerInventory& inventory) {
    auto store = itemStoreOf(*zone, player(id), inventory);
    ASSERT_TRUE(store) << store.error();
    ASSERT_FALSE(writeItemStore(*zone, *store));
    // Memory follows the database: a failed write returns above and leaves the old inventory in
    // place.
    player(id).inventory = box<playerInventory>::of(inventory);
  }
  // Returns the first of n consecutive ids, so the caller also gets the n - 1 after it. A failure
  // is recorded and gives 0; EXPECT is used because gtest's ASSERT cannot return from a function
  // with a result.
  std::uint32_t reserve(std::uint32_t n) {
    auto id = reserveItems(*zone->identities, zone->nextItem, n);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
  void bindKey(std::uint32_t item) {
    ASSERT_FALSE(db->exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", item, mission->id));
  }
  int rows(const std::string& table, const std::string& where) {
    return count("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // Builds the removal request. The eight words fill bytes 0 to 31, with the player at 8 and the
  // mission at 28; the last eight bytes stay zero.
  static std::vector<std::uint8_t> abandon(std::uint32_t id, std::uint32_t m) {
    std::vector<std::uint8_t> r(40);
    const std::array<std::uint32_t, 8> words{0x212C487A, 50000, id, 0, 1, 5, 56003, m};
    for (std::size_t i = 0; i < words.size(); ++i) putU32(r, 4 * i, words[i]);
    return r;
  }
  // Reads n words from the start of the body, which bodyOf places at byte 29. The caller must know
  // that the packet is long enough.
  static std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& p, std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(getU32(bodyOf(p), 4 * i));
    return out;
  }
  // Looks through whatever allItems lists. The abandonment checks need that to reach the bank and
  // the backpacks, not just the general slots.
  static bool holds(const playerInventory& inv, std::uint32_t item) {
    return std::ranges::any_of(allItems(inv), [&](const ownedItem& i) { return i.ID == item; });
  }
};

// Player 2 holds a copied key in its bank and one in a backpack (handle 3,
// slot 5); player 3 stands inside the mission world.
struct abandonTest : missionEndTest {
  std::uint32_t satchel = 0, bankKey = 0, packKey = 0;
  void SetUp() override {
    missionEndTest::SetUp();
    addPlayer(2, {470, 16, 380});
    // One reservation covers three items: the backpack, then the two keys on the ids directly
    // after it.
    satchel = reserve(3);
    bankKey = satchel + 1;
    packKey = satchel + 2;
    playerInventory inv = *player(2).inventory;
    inv.Items.push_back({.ID = satchel,
                         .Type = satchelType,
                         .Template = satchelTemplate,
                         .Quality = 1,
                         .Slot = 64,
                         .Count = 1,
                         .Ammo = 0});
    inv.Bank.push_back(
        {.ID = bankKey, .Type = 51053, .Template = keyTemplate, .Quality = 1, .Slot = 7, .Count = 1, .Ammo = 0});
    // Containers is keyed by the backpack's own item id, so this key lies inside the satchel
    // pushed above.
    inv.Containers[satchel] = {
        {.ID = packKey, .Type = 51053, .Template = keyTemplate, .Quality = 1, .Slot = 5, .Count = 1, .Ammo = 0}};
    inv.LastID = packKey;
    give(2, inv);
    // give has stored the items by now, so each binding names an item that exists.
    bindKey(bankKey);
    bindKey(packKey);
    // Handle 3 is how this client knows the open backpack. No bank session is set up, which is why
    // the bank key's loss goes unannounced.
    client(2).backpacks[3] = std::make_shared<openContainer>(openContainer{satchel, false});
    addPlayer(3, {10, 2, 40}, 10, 1000, mission->world);
  }
};

TEST_F(abandonTest, EveryKeyGoesAndThePlayersInsideAreMovedOutInTheSameWrite) {
  const std::uint32_t id = mission->id, world = mission->world;
  // Player 1 has been shown an encounter NPC and has its corpse's loot open.
  std::uint32_t npc = 0;
  // Any encounter will do, and the last match is kept. Empty entries and players are passed over.
  for (const auto& [nid, c] : zone->characters)
    if (c && c->npc && c->playfield == world) npc = nid;
  ASSERT_NE(npc, 0u) << "the encounters stand in the mission world";
  // These two lines give the owner's client something to lose: an NPC it has been shown and an
  // open corpse. Both must be cleared with the world.
  client(1).npcs.insert(npc);
  client(1).lootCorpse = npc;

  ASSERT_FALSE(handleMissionRemoval(*zone, zone->clients.at(1), abandon(1, id)));

  // Stored: no key, no mission row, player 3 outside.
  EXPECT_EQ(rows("mission_keys", "mission_id=" + std::to_string(id)), 0);
  EXPECT_EQ(rows("missions", "id=" + std::to_string(id)), 0);
  // The mission's id is listed here as an item id too, because the accepted key carries the same
  // number.
  EXPECT_EQ(rows("items",
                 "id IN (" + std::to_string(id) + "," + std::to_string(bankKey) + "," + std::to_string(packKey) + ")"),
            0);
  EXPECT_EQ(rows("item_locations", "item_id=" + std::to_string(satchel)), 1) << "the backpack stays";
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id=3"), 705);
  EXPECT_EQ(rows("npcs", "id=" + std::to_string(npc)), 0);

  // In memory: the same.
  EXPECT_FALSE(holds(*player(1).inventory, id));
  EXPECT_FALSE(holds(*player(2).inventory, bankKey));
  EXPECT_FALSE(holds(*player(2).inventory, packKey));
  EXPECT_TRUE(holds(*player(2).inventory, satchel));
  EXPECT_EQ(player(3).playfield, 705u);
  EXPECT_TRUE(player(1).missions.empty());
  EXPECT_TRUE(zone->missionExpiry.empty());
  EXPECT_FALSE(zone->characters.contains(npc));

  // The owner: its key's slot, the loot window closed, the NPC and its
  // corpse removed, then the removal notice.
  const auto sent1 = received(1);
  std::vector<std::uint32_t> types;
  for (const auto& p : sent1) types.push_back(typeOf(p));
  // front and back below need at least one packet.
  ASSERT_FALSE(sent1.empty());
  // The slot goes out 16 lower than it is stored: 64 becomes 48.
  EXPECT_EQ(words(sent1.front(), 3), (std::vector<std::uint32_t>{112, 104, 48})) << "slot 64 in the later layout";
  EXPECT_EQ(typeOf(sent1.back()), 0x212C487Au);
  EXPECT_EQ(getU32(bodyOf(sent1.back()), 12), id);
  EXPECT_EQ(std::ranges::count(types, 0x36510078u), 2) << "the NPC and its corpse";
  EXPECT_EQ(client(1).lootCorpse, 0u);
  EXPECT_FALSE(client(1).npcs.contains(npc));

  // The teammate hears of its backpack key only: no bank window is open.
  const auto sent2 = received(2);
  ASSERT_EQ(sent2.size(), 1u);
  // 196613 is 3 * 65536 + 5: the backpack's handle in the high half, the slot in the low half.
  EXPECT_EQ(words(sent2[0], 3), (std::vector<std::uint32_t>{112, 107, 196613}));

  // The player inside was sent its teleport and redirect.
  const auto sent3 = received(3);
  EXPECT_TRUE(std::ranges::any_of(sent3, [](const auto& p) { return typeOf(p) == 0x43197D22u; }));
  // The packets could still be read above because conns keeps the connection after the zone has
  // dropped the client.
  EXPECT_FALSE(zone->clients.contains(3)) << "it rejoins outside";
}

// The route worker of the mission world, planning for an encounter NPC when
// the abandonment comes, has ended before the world's scene is removed.
TEST_F(abandonTest, TheMissionWorldsRouteWorkerEndsBeforeItsSceneGoes) {
  const std::uint32_t world = mission->world;
  std::shared_ptr<character> walker;
  for (const auto& [nid, c] : zone->characters)
    if (c && c->npc && c->playfield == world) walker = c;
  ASSERT_TRUE(walker);
  // The mission world's scene, registered as the world's start-up read does.
  ASSERT_TRUE(zone->geometry);
  // The mission keeps its layout as bytes, so it is decoded here to give the geometry a scene to
  // register.
  auto layout = decodeMissionLayout(
      std::string_view(reinterpret_cast<const char*>(mission->layout.data()), mission->layout.size()));
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_FALSE(zone->geometry->addMission(world, *layout));
  // The scene must be there first, or its absence at the end would show nothing.
  ASSERT_TRUE(zone->geometry->mission(world));
  auto worker = std::make_shared<zoneNavigator>(*zone);
  zone->navigation[world] = worker;
  zone->navigationWorkers = std::make_shared<navigationWorkerGroup>();
  // The thread's lambda holds its own reference, so the navigator lives until run returns even if
  // the map entry is erased earlier.
  zone->navigationWorkers->workers.emplace_back(worker, std::jthread([worker] { worker->run(); }));
  auto job = std::make_shared<navigationJob>();
  // The job carries a copy of the character, because the removal takes the original out of the
  // zone while the worker may still be planning.
  auto actor = std::make_shared<character>(*walker);
  actor->geometry = zone->geometry;
  job->actor = std::move(actor);
  job->destination = walker->position;
  // Moves the goal 30 along the first axis, so that start and goal differ.
  job->destination[0] += 30;
  ASSERT_TRUE(worker->jobs.trySend(job));

  ASSERT_FALSE(handleMissionRemoval(*zone, zone->clients.at(1), abandon(1, mission->id)));
  EXPECT_TRUE(worker->done.closed()) << "the worker has ended";
  EXPECT_TRUE(zone->navigationWorkers->workers.empty()) << "and was joined";
  EXPECT_FALSE(zone->navigation.contains(world));
  EXPECT_FALSE(zone->geometry->mission(world));
  EXPECT_FALSE(zone->navigationStopped) << "the zone's other playfields still plan routes";
}

TEST_F(abandonTest, AKilledEncountersCorpseLeavesTheExpiryListWithItsWorld) {
  const std::uint32_t world = mission->world;
  std::shared_ptr<character> killed;
  for (const auto& [nid, c] : zone->characters)
    if (c && c->npc && c->playfield == world) killed = c;
  ASSERT_TRUE(killed);
  // As a kill leaves it: dead, its corpse waiting for its expiry.
  killed->health = 0;
  killed->corpse = box<npcCorpse>::of();
  // Due in 180 s, and the clock does not move in this test. If the entry goes, the teardown
  // removed it and not the expiry.
  killed->corpse->expiresAt = clk.wallNow() + 180s;
  zone->corpseExpiry.push_back(killed);
  // The control case: a corpse with the same expiry, but in playfield 705. A teardown that cleared
  // the whole list would lose it.
  auto outside = std::make_shared<character>();
  outside->id = 1'000'900;
  outside->npc = true;
  outside->playfield = 705;
  zone->characters[outside->id] = outside;
  outside->corpse = box<npcCorpse>::of();
  outside->corpse->expiresAt = clk.wallNow() + 180s;
  zone->corpseExpiry.push_back(outside);

  ASSERT_FALSE(handleMissionRemoval(*zone, zone->clients.at(1), abandon(1, mission->id)));
  // shared_ptr compares by address, so this asks for the very same object and not for an equal
  // one.
  EXPECT_EQ(zone->corpseExpiry, std::vector<std::shared_ptr<character>>{outside})
      << "nothing of the torn-down world, the corpse outside it kept";
}

TEST_F(abandonTest, AFailedWriteChangesNothingInMemoryOrInTheDatabase) {
  const std::uint32_t id = mission->id, world = mission->world;
  // Makes the delete of the mission row fail. SQLite's RAISE(ABORT) undoes only the failing
  // statement, so anything written earlier in the transaction must be rolled back for the checks
  // below to hold.
  ASSERT_FALSE(db->exec("CREATE TRIGGER planted BEFORE DELETE ON missions BEGIN SELECT RAISE(ABORT, 'planted'); END"));
  const playerInventory before1 = *player(1).inventory, before2 = *player(2).inventory;
  const std::size_t characters = zone->characters.size();
  // Read and not assumed: addPlayer puts player 3 into the mission world in memory only and stores
  // no playfield.
  const int stored3 = count("SELECT playfield FROM characters WHERE id=3");

  const error err = handleMissionRemoval(*zone, zone->clients.at(1), abandon(1, id));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("planted"), std::string::npos) << err;

  // The accepted key and the copies in the bank and the backpack are all still bound.
  EXPECT_EQ(rows("mission_keys", "mission_id=" + std::to_string(id)), 3);
  EXPECT_EQ(rows("missions", "id=" + std::to_string(id)), 1);
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id=3"), stored3);
  EXPECT_EQ(*player(1).inventory, before1);
  EXPECT_EQ(*player(2).inventory, before2);
  EXPECT_EQ(player(3).playfield, world);
  EXPECT_EQ(player(1).missions.size(), 1u);
  EXPECT_EQ(zone->missionExpiry.size(), 1u);
  EXPECT_EQ(zone->characters.size(), characters);
  EXPECT_TRUE(zone->clients.contains(3));
  // Nobody may be told before the write has succeeded, or a client would drop a key that its
  // player still holds.
  for (const std::uint32_t p : {1u, 2u, 3u}) EXPECT_TRUE(received(p).empty()) << p;
}

// Player 1 holds the objective in slot 70, standing exactly 5 m from the booth.
struct completionTest : missionEndTest {
  std::uint32_t objective = 0;
  void SetUp() override {
    missionEndTest::SetUp();
    const MissionTemplate& d = mission->offer.definition;
    objective = reserve(1);
    playerInventory inv = *player(1).inventory;
    inv.Items.push_back({.ID = objective,
                         .Type = 51005,
                         .Template = d.ObjectiveItem,
                         .Quality = recordQuality(gameData().item(d.ObjectiveItem)),
                         .Slot = 70,
                         .Count = 1,
                         .Ammo = 0});
    inv.LastID = objective;
    give(1, inv);
    // The mission names its objective in memory and, by the next statement, in its stored row; the
    // two have to agree.
    mission->objective = objective;
    ASSERT_FALSE(db->exec("UPDATE missions SET objective_id=? WHERE id=?", objective, mission->id));
    // Offsets of 3 and 4 give a distance of sqrt(9 + 16) = 5, the furthest that is still accepted.
    player(1).position = {soloBoothAt[0] + 3, soloBoothAt[1], soloBoothAt[2] + 4};
  }
  // Builds player 1's hand-in. With seq 0 it takes the next number of the fixture's counter, so
  // each request is new; a test that wants a repeat passes the old number. Counted from 0, the
  // sequence is word 5, the container word 10 and the slot word 11.
  std::vector<std::uint8_t> handIn(std::uint32_t container, std::uint32_t slot, std::uint32_t seq = 0) {
    std::vector<std::uint8_t> m(56);
    const std::array<std::uint32_t, 14> w{0x52526858, 50000, 1,     0,        0, seq ? seq : ++sequence, 5, 0, 50000, 1,
                                          container,  slot,  56001, soloBooth};
    for (std::size_t i = 0; i < w.size(); ++i) putU32(m, 4 * i, w[i]);
    return m;
  }
};

TEST_F(completionTest, TheOwnerIsPaidAndToldInOrder) {
  const MissionTemplate d = mission->offer.definition;
  const std::uint32_t id = mission->id;
  const std::uint32_t before = player(1).inventory->Credits;
  ASSERT_FALSE(handleMissionReturn(*zone, zone->clients.at(1), handIn(104, 70)));

  const auto sent = received(1);
  std::vector<std::uint32_t> types;
  for (const auto& p : sent) types.push_back(typeOf(p));
  // The answer, two deletions, the credits and the notice come even without a reward item, so
  // indexes 0 to 4 must exist.
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(typeOf(sent[0]), 0x52526858u);
  EXPECT_EQ(getU32(bodyOf(sent[0]), 0), 1u) << "completed";
  // The key's and the objective's deletions (slots 64 and 70, in the later
  // layout 48 and 54), then the reward when there is one.
  EXPECT_EQ(words(sent[1], 3), (std::vector<std::uint32_t>{112, 104, 48}));
  EXPECT_EQ(words(sent[2], 3), (std::vector<std::uint32_t>{112, 104, 54}));
  // A reward item takes index 3 and moves the credits to 4, six packets in all. Without one the
  // credits are at 3 and there are five.
  const std::size_t stat = d.RewardItem != 0 ? 4 : 3;
  ASSERT_EQ(sent.size(), stat + 2);
  // The packet carries the new total and not the gain: 1000 credits and a payment of 500 would
  // give 1500.
  EXPECT_EQ(words(sent[stat], 2), (std::vector<std::uint32_t>{61, before + d.Credits}));
  EXPECT_EQ(typeOf(sent[stat + 1]), 0x5F2E1B19u);
  // The last word tells the ends apart: 2 for a completion, 1 for the expiry tested further down.
  EXPECT_EQ(words(sent[stat + 1], 4), (std::vector<std::uint32_t>{1, 56003, id, 2}));

  const playerInventory& inv = *player(1).inventory;
  EXPECT_EQ(inv.Credits, before + d.Credits);
  EXPECT_FALSE(holds(inv, objective));
  EXPECT_FALSE(holds(inv, id));
  if (d.RewardItem != 0) {
    ASSERT_FALSE(inv.Items.empty());
    EXPECT_EQ(inv.Items.back().Template, d.RewardItem);
    // Slot 64 held the key, so it is free only because the key is taken out before the reward is
    // placed.
    EXPECT_EQ(inv.Items.back().Slot, 64u) << "the lowest free slot";
  }
  EXPECT_TRUE(player(1).missions.empty()) << "the journal loses it";
  ASSERT_EQ(zone->missionExpiry.size(), 1u) << "kept until it runs out";
  EXPECT_TRUE(zone->missionExpiry[0]->completed);
  EXPECT_EQ(rows("missions", "completed=1 AND id=" + std::to_string(id)), 1);
  EXPECT_EQ(count("SELECT credits FROM players WHERE id=1"), static_cast<int>(before + d.Credits));

  // Its expiry later retires it without a notice.
  clk.advance(48h);
  advanceMissions(*zone, clk.wallNow());
  EXPECT_TRUE(received(1).empty());
  EXPECT_TRUE(zone->missionExpiry.empty());
  EXPECT_EQ(rows("missions", "id=" + std::to_string(id)), 0);
}

TEST_F(completionTest, RefusalsAnswerTwoAndKeepTheMission) {
  const MissionTemplate d = mission->offer.definition;
  struct row {
    const char* name;
    std::function<std::vector<std::uint8_t>()> request;
    std::function<void()> undo;
    std::uint32_t feedback;
  };
  // request sets up the fault and builds the message in one call, and undo takes it back, so each
  // row differs from a valid hand-in in one point. The general slots run from 64 to 93, so 63 and
  // 94 lie just outside. An offset of 4.01 gives sqrt(9 + 16.0801), about 5.008. The credits case
  // would end at 1,000,000,001, and its undo restores the 1000 that addPlayer gave.
  const std::vector<row> cases{
      {"slot 94", [&] { return handIn(104, 94); }, [] {}, 0},
      {"slot 63", [&] { return handIn(104, 63); }, [] {}, 0},
      {"a step past 5 m",
       [&] {
         player(1).position = {soloBoothAt[0] + 3, soloBoothAt[1], soloBoothAt[2] + 4.01f};
         return handIn(104, 70);
       },
       [&] {
         player(1).position = {soloBoothAt[0] + 3, soloBoothAt[1], soloBoothAt[2] + 4};
       },
       0},
      {"one credit over the limit",
       [&] {
         player(1).inventory->Credits = 1'000'000'000 - d.Credits + 1;
         return handIn(104, 70);
       },
       [&] { player(1).inventory->Credits = 1000; }, 0},
      {"a bank window open",
       [&] {
         client(1).bank = box<bankSession>::of();
         return handIn(104, 70);
       },
       [&] { client(1).bank.reset(); }, 0},
  };
  for (const row& r : cases) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(handleMissionReturn(*zone, zone->clients.at(1), r.request()));
    const auto sent = received(1);
    ASSERT_EQ(sent.size(), r.feedback ? 2u : 1u);
    EXPECT_EQ(typeOf(sent[0]), 0x52526858u);
    EXPECT_EQ(getU32(bodyOf(sent[0]), 0), 2u);
    r.undo();
  }
  // A repeated sequence number is ignored without an answer.
  ASSERT_FALSE(handleMissionReturn(*zone, zone->clients.at(1), handIn(104, 70, sequence)));
  // The repeated number is that of the last refused request, so a refusal uses up its number as
  // well.
  EXPECT_TRUE(received(1).empty());
  EXPECT_EQ(player(1).missions.size(), 1u);
  EXPECT_FALSE(mission->completed);
  EXPECT_EQ(rows("mission_keys", "mission_id=" + std::to_string(mission->id)), 1);

  // No room for a reward: refused with feedback 33 (29 of 30 slots taken).
  if (d.RewardItem != 0) {
    fillInventory(1, 5, 65);   // 64 is the key, 70 the objective
    fillInventory(1, 22, 71);  // 93 stays free: one slot is not enough
    // Slots 64 to 92 are taken: 1 + 5 + 1 + 22 = 29. The key and the objective would free two
    // more, yet the request is refused, so the slots they hold do not count as room.
    ASSERT_FALSE(handleMissionReturn(*zone, zone->clients.at(1), handIn(104, 70)));
    const auto sent = received(1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(getU32(bodyOf(sent[0]), 0), 2u);
    EXPECT_EQ(words(sent[1], 1), (std::vector<std::uint32_t>{33}));
  }
}

TEST_F(missionEndTest, AnExpiredMissionIsRetiredAndItsOwnerTold) {
  const std::uint32_t id = mission->id;
  // Stops one second short. The next step lands on exactly 48 h, so the limit itself already
  // counts as expired.
  clk.advance(48h - 1s);
  advanceMissions(*zone, clk.wallNow());
  EXPECT_EQ(zone->missionExpiry.size(), 1u) << "not yet";
  EXPECT_TRUE(received(1).empty());

  clk.advance(1s);
  advanceMissions(*zone, clk.wallNow());
  EXPECT_TRUE(zone->missionExpiry.empty());
  EXPECT_TRUE(player(1).missions.empty());
  EXPECT_FALSE(holds(*player(1).inventory, id));
  EXPECT_EQ(rows("missions", "id=" + std::to_string(id)), 0);
  const auto sent = received(1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(words(sent[0], 3), (std::vector<std::uint32_t>{112, 104, 48}));
  EXPECT_EQ(typeOf(sent[1]), 0x5F2E1B19u);
  EXPECT_EQ(words(sent[1], 4), (std::vector<std::uint32_t>{1, 56003, id, 1}));
}

TEST_F(missionEndTest, AFailedExpiryStaysListedAndIsTriedAgain) {
  ASSERT_FALSE(db->exec("CREATE TRIGGER planted BEFORE DELETE ON missions BEGIN SELECT RAISE(ABORT, 'planted'); END"));
  clk.advance(48h);
  combatOutbox outbox;
  // Called directly so that the test sees the error; the retry below goes through advanceMissions.
  EXPECT_TRUE(expireMissions(*zone, clk.wallNow(), outbox));
  EXPECT_EQ(zone->missionExpiry.size(), 1u);
  // The mission must stay in both lists: the expiry list leads the retry to it, and the player
  // still has it until the delete succeeds.
  EXPECT_EQ(player(1).missions.size(), 1u);
  ASSERT_FALSE(db->exec("DROP TRIGGER planted"));
  // The clock has not moved since the failure, so the overdue mission is taken up again at the
  // same time value.
  advanceMissions(*zone, clk.wallNow());
  EXPECT_TRUE(zone->missionExpiry.empty());
}

}  // namespace
}  // namespace qv
