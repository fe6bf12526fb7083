// The key copier: a second key for a running mission in the lowest free
// general slot, bound in the same write, or the refusal (action 84) that
// changes nothing.
#include "database/mission_rows.hpp"
#include "mission_rules/key_copier.hpp"
#include "missions/accepted_mission.hpp"

#include "mission_fixture.hpp"

#include <algorithm>
#include <functional>

namespace qv {
namespace {

// Runs copyMissionKey against a zone and its database, then compares the inventory in memory, the
// stored rows and the packets the client got. SetUp goes through the offer and acceptance handlers
// to get a mission, then stores a copier beside its key. The members copier and key are copies of
// the inventory's entries. received returns only what came since its last call, so it is drained
// before the call under test. The last test checks the key packet's bytes without a zone.
struct keyCopierTest : missionZoneTest {
  const acceptedMission* mission = nullptr;
  ownedItem copier, key;

  // Player 1 with an accepted mission (its key in slot 64) and a copier in 65.
  void SetUp() override {
    missionZoneTest::SetUp();
    addPlayer(1);
    ASSERT_FALSE(handleMissionOffers(*zone, zone->clients.at(1), missionRequest(1, soloBooth)));
    ASSERT_FALSE(handleMissionAcceptance(*zone, zone->clients.at(1), acceptance(1)));
    received(1);
    mission = player(1).missions.at(0).get();
    // Acceptance appended the key, so it is the last item; it has to be read before the copier is
    // pushed behind it.
    key = player(1).inventory->Items.back();
    character& c = player(1);
    playerInventory inventory = *c.inventory;
    auto id = reserveItems(*zone->identities, zone->nextItem, 1);
    ASSERT_TRUE(id) << id.error();
    copier = ownedItem{.ID = *id, .Type = 51054, .Template = 28564, .Quality = 1, .Slot = 65, .Count = 1, .Ammo = 0};
    inventory.Items.push_back(copier);
    inventory.LastID = *id;
    auto store = itemStoreOf(*zone, c, inventory);
    ASSERT_TRUE(store) << store.error();
    ASSERT_FALSE(writeItemStore(*zone, *store));
    // Installed only after the write succeeded, so a failed write leaves the old inventory in
    // memory.
    c.inventory = box<playerInventory>::of(inventory);
  }
  std::size_t keysHeld() {
    return static_cast<std::size_t>(std::ranges::count(player(1).inventory->Items, 28577u, &ownedItem::Template));
  }
  int boundKeys() { return count("SELECT count(*) FROM mission_keys WHERE mission_id=" + std::to_string(mission->id)); }
};

TEST_F(keyCopierTest, TwoCopiesGiveTwoFreshKeysInTheLowestFreeSlots) {
  fillInventory(1, 1, 67);  // 66 and 68 stay free
  for (const std::uint32_t slot : {66u, 68u}) {
    ASSERT_FALSE(copyMissionKey(*zone, zone->clients.at(1), copier, key));
    // The copy is appended, so it is the last item. With 64, 65 and 67 taken, the first lands in
    // 66 and the second skips to 68.
    const ownedItem& made = player(1).inventory->Items.back();
    EXPECT_EQ(made.Slot, slot);
    EXPECT_EQ(made.Template, 28577u);
    EXPECT_EQ(made.ID, player(1).inventory->LastID);
    const auto sent = received(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(typeOf(sent[0]), 0x052E2F0Cu);
    EXPECT_EQ(getU32(bodyOf(sent[0]), 0), 28577u);
  }
  EXPECT_EQ(keysHeld(), 3u);
  EXPECT_EQ(boundKeys(), 3);
  EXPECT_EQ(count("SELECT count(*) FROM item_locations WHERE player_id=1 AND slot=65"), 1) << "the copier stays";
  auto carried = carriedMissionKeys(*db, 1);
  ASSERT_TRUE(carried) << carried.error();
  // Three keys of one mission give its id once, not three times.
  EXPECT_EQ(*carried, std::vector<std::uint32_t>{mission->id});
}

TEST_F(keyCopierTest, ARefusalIsAction84AndChangesNothing) {
  // Each case sets its fault up and takes it back; the full inventory comes last.
  struct row {
    const char* name;
    std::function<void(ownedItem& copier, ownedItem& key)> set;
    std::function<void()> undo;
  };
  // A fault in the passed copies needs no undo, a fault in the zone does. The last row fills slots
  // 66 to 93, which with 64 and 65 takes all 30 general slots, and nothing empties them again.
  const std::vector<row> rows{
      {"a copier of quality 2", [](ownedItem& c, ownedItem&) { c.Quality = 2; }, [] {}},
      {"a key that is no key", [](ownedItem&, ownedItem& k) { k.Template = 300150; }, [] {}},
      {"a key bound to nothing",
       [&](ownedItem&, ownedItem&) { ASSERT_FALSE(db->exec("DELETE FROM mission_keys WHERE item_id=?", key.ID)); },
       [&] {
         ASSERT_FALSE(db->exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", key.ID, mission->id));
       }},
      {"a completed mission", [&](ownedItem&, ownedItem&) { zone->missionExpiry.at(0)->completed = true; },
       [&] { zone->missionExpiry.at(0)->completed = false; }},
      {"a full inventory", [&](ownedItem&, ownedItem&) { fillInventory(1, 28, 66); }, [] {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ownedItem c = copier, k = key;
    r.set(c, k);
    const std::size_t before = player(1).inventory->Items.size();
    received(1);
    // A refusal is an answer to the player, so the call still returns no error.
    ASSERT_FALSE(copyMissionKey(*zone, zone->clients.at(1), c, k));
    const auto sent = received(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(typeOf(sent[0]), 0x5E477770u);
    EXPECT_EQ(getU32(bodyOf(sent[0]), 0), 84u);
    EXPECT_EQ(getU32(bodyOf(sent[0]), 4), 2u);
    EXPECT_EQ(player(1).inventory->Items.size(), before);
    // The unbound case deleted the only binding itself; 0 shows that the refusal added none.
    EXPECT_EQ(boundKeys(), r.name == std::string("a key bound to nothing") ? 0 : 1);
    r.undo();
  }
}

TEST_F(keyCopierTest, AnExpiredMissionNotYetRetiredIsRefused) {
  // 172,800 seconds are 48 hours. advanceMissions is not called, so the mission is still listed
  // and the refusal must come from the time alone.
  clk.advance(std::chrono::seconds(172'800));
  ASSERT_FALSE(copyMissionKey(*zone, zone->clients.at(1), copier, key));
  const auto sent = received(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(getU32(bodyOf(sent[0]), 0), 84u);
  EXPECT_EQ(keysHeld(), 1u);
}

TEST(missionKeyPacketTest, TheTextLengthWordCountsTheClosingZero) {
  (void)shippedGeometry();  // the shipped content
  const ownedItem key{.ID = 4001, .Type = 51053, .Template = 28577, .Quality = 1, .Slot = 66, .Count = 1, .Ammo = 0};
  const std::string name = "Expedition Key";  // 14 bytes
  // gameData() was filled by the shippedGeometry call above; a plain TEST has no SetUp to do it.
  const auto p = missionKeyPacket(gameData(), 9, 705, key, 104, name);
  EXPECT_EQ(getU32(p, 20), 0x3B11256Fu);
  EXPECT_EQ(getU32(p, 24), 51053u);
  EXPECT_EQ(getU32(p, 28), 4001u);
  const std::size_t b = 36;
  EXPECT_EQ(getU32(p, b), 11u);
  EXPECT_EQ(getU32(p, b + 4), 50000u);
  EXPECT_EQ(getU32(p, b + 8), 9u);
  EXPECT_EQ(getU32(p, b + 12), 705u);
  EXPECT_EQ(p[b + 24], 104);
  EXPECT_EQ(p[b + 25], 66);
  // Ten words of 4 bytes from b + 26 put the text at b + 66. The last word, 15, is the name's 14
  // bytes plus the zero at b + 80.
  const std::vector<std::uint32_t> words{5045, 23, 28577, 701, 1, 702, 28577, 703, 28577, 15};
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(getU32(p, b + 26 + 4 * i), words[i]) << i;
  EXPECT_EQ(std::string(p.begin() + b + 66, p.begin() + b + 80), name);
  EXPECT_EQ(p[b + 80], 0);
}

}  // namespace
}  // namespace qv
