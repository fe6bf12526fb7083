// Ranged weapons: which items hold rounds, the reload from an inventory
// stack stored as one item change with its answers and timers, and the
// swing that spends a round or stops the fight without one.
#include "combat/damage.hpp"
#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Exercises loaded rounds at three points: the checks on an item, the reload handler, and the
// swing in a running fight. The fixture gives the player a weapon and a stack in both the database
// and memory, sends reload messages, then compares the answers, the stored rows, the inventory and
// the timers. The tests share one rising sequence number. Reading the answers also uses them up,
// so old packets have to be read off before the step under test. The clock moves only when a test
// advances it.
constexpr std::uint32_t rifle = 700, rounds = 710, classlessRounds = 711, classedRounds = 712, otherRounds = 713,
                        endlessRifle = 720, bar = 730;
// The SQL in the tests names these two as plain id=1 and id=2, so the numbers must change
// together.
constexpr std::uint32_t weaponID = 1, stackID = 2;
constexpr std::uint32_t stackSlot = 70;
constexpr std::uint32_t reloadResult = 0x26515E61;

struct RangedTest : fightTest {
  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
  // Raised each time a message is built, not when it is sent, so the order of the request() calls
  // decides which message is the older one.
  std::uint32_t sequence = 0;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    // Clip 30, ammunition type 3, a reload of 1 s, 5-12 damage.
    addRecord(rifle, 51018, 20, {{298, 64}, {286, 5}, {285, 12}, {212, 30}, {420, 3}, {210, 100}, {294, 100}});
    // Stat 212 with all bits set stands for an endless clip: such a weapon counts no rounds and
    // must carry an Ammo of 0.
    addRecord(endlessRifle, 51018, 20, {{298, 64}, {286, 5}, {285, 12}, {212, 0xFFFFFFFF}, {420, 3}});
    // The four stacks differ from each other in one stat at a time. Stat 76 is absent, 0 or 2
    // while the player's profession is 1, and only the 2 is refused. Stat 420 must equal the
    // rifle's 3, so the stack with 4 is refused too.
    addRecord(rounds, 51005, 1, {{30, 0x201}, {420, 3}});
    addRecord(classlessRounds, 51005, 1, {{30, 0x201}, {76, 0}, {420, 3}});
    addRecord(classedRounds, 51005, 1, {{30, 0x201}, {76, 2}, {420, 3}});
    addRecord(otherRounds, 51005, 1, {{30, 0x201}, {420, 4}});
    addRecord(bar, 51005, 1, {{30, 0x201}, {212, 10}});
    player = addPlayer(1);
    player->profession = 1;
    player->savedProfile.ID = 1;
    player->inventory = box<playerInventory>::of();
    client = zone->clients.at(1);
    // Selects the later message layout. With false the reload handler sends nothing at all, which
    // the stale-request test relies on.
    client->target = true;
  }
  void addRecord(std::uint32_t id, std::uint32_t kind, std::uint32_t quality,
                 std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> stats) {
    // ItemsByID keeps the address of this element, so the record has to stay where emplace_back
    // put it while later records are added.
    Item& it = content.ItemRecords.emplace_back();
    it.RecordType = itemRecordType;
    it.ID = id;
    it.HeaderWords = {kind, 0, 0, 0};
    it.Quality = quality;
    for (auto [stat, value] : stats) it.Stats.Pairs.push_back(ItemStat{stat, value});
    content.ItemsByID[id] = &it;
  }
  // Stores and installs the player's weapon with `loaded` rounds and a stack
  // of `count` of `ammunition`.
  void arm(std::uint32_t loaded, std::uint16_t count, std::uint32_t ammunition = rounds) {
    playerInventory inv;
    inv.LastID = 10;
    inv.Items = {ownedItem{
        .ID = weaponID, .Type = 51018, .Template = rifle, .Quality = 20, .Slot = 6, .Count = 1, .Ammo = loaded}};
    // A count of 0 leaves the stack out altogether, so the weapon has nothing to reload from.
    if (count > 0)
      inv.Items.push_back(ownedItem{.ID = stackID,
                                    .Type = 51005,
                                    .Template = ammunition,
                                    .Quality = 1,
                                    .Slot = stackSlot,
                                    .Count = count,
                                    .Ammo = 0});
    // The same inventory goes to the database first and then into memory, so both copies agree
    // before a handler runs. Calling arm again replaces both, which lets each table row start
    // afresh.
    auto store = itemStoreOf(*zone, *player, inv);
    ASSERT_TRUE(store) << store.error();
    ASSERT_FALSE(writeItemStore(*zone, *store));
    player->inventory = box<playerInventory>::of(inv);
  }
  // Builds 14 words of 4 bytes, hence 56 bytes: the sequence number at byte 20, the stack's slot
  // at 44, and the weapon's kind and reference at 48 and 52. The weapon can be named by its
  // equipment slot (101, 6) or as an item (51018, weaponID).
  std::vector<std::uint8_t> request(std::uint32_t kind = 101, std::uint32_t ref = 6, std::uint32_t slot = stackSlot) {
    std::vector<std::uint8_t> m(56);
    const std::array<std::uint32_t, 14> words{useMessage, characterIdentity, 1, 0,   0,    ++sequence, 5,
                                              0,          characterIdentity, 1, 104, slot, kind,       ref};
    for (std::size_t i = 0; i < words.size(); ++i) putU32(m, 4 * i, words[i]);
    return m;
  }
  // The later layout's type and body words of what the player received.
  static std::uint32_t laterType(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }
  // Body words start at byte 29 and so are not aligned: word 2 is read from byte 37.
  static std::uint32_t laterWord(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 29 + 4 * i); }
  // What the player received since the last call.
  std::vector<std::vector<std::uint8_t>> answers() { return freshPackets(1); }
  std::int64_t stored(const char* sql) { return count(sql); }
};

TEST_F(RangedTest, OnlyAWieldableWeaponWithAClipHoldsRounds) {
  struct row {
    const char* name;
    ownedItem item;
    // The two flags are independent. A clip of 30 is in use whether it holds 30 or 31, but only 30
    // is valid; an item that counts no rounds is valid only at 0. The bar has a stat 212 of 10 but
    // is of kind 51005, so it counts none.
    bool uses, valid;
  };
  const std::vector<row> rows{
      {"a clip of 30 with 30",
       {.ID = 1, .Type = 51018, .Template = rifle, .Quality = 20, .Slot = 6, .Count = 1, .Ammo = 30},
       true,
       true},
      {"a clip of 30 with 31",
       {.ID = 1, .Type = 51018, .Template = rifle, .Quality = 20, .Slot = 6, .Count = 1, .Ammo = 31},
       true,
       false},
      {"an endless clip",
       {.ID = 1, .Type = 51018, .Template = endlessRifle, .Quality = 20, .Slot = 6, .Count = 1, .Ammo = 0},
       false,
       true},
      {"an endless clip with rounds",
       {.ID = 1, .Type = 51018, .Template = endlessRifle, .Quality = 20, .Slot = 6, .Count = 1, .Ammo = 1},
       false,
       false},
      {"a stack with a stat 212",
       {.ID = 1, .Type = 51005, .Template = bar, .Quality = 1, .Slot = 64, .Count = 1, .Ammo = 0},
       false,
       true},
      {"a stack with a stat 212 and rounds",
       {.ID = 1, .Type = 51005, .Template = bar, .Quality = 1, .Slot = 64, .Count = 1, .Ammo = 5},
       false,
       false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(usesAmmo(content, r.item), r.uses) << r.name;
    EXPECT_EQ(validAmmo(content, r.item), r.valid) << r.name;
  }
}

TEST_F(RangedTest, AReloadMovesRoundsFromTheStackAsOneStoredChange) {
  struct row {
    const char* name;
    std::uint32_t loaded;
    std::uint16_t count;
    std::uint32_t ammunition;
    std::uint32_t kind, ref;
    bool done;
    std::uint32_t left, nowLoaded;
  };
  // The rounds moved are the smaller of the free room and the stack. With 25 loaded and 3 in the
  // stack all 3 move, giving 28 and 0; with 10 loaded and 100 in the stack 20 move, giving 30 and
  // 80. A refused reload leaves both numbers as they were.
  const std::vector<row> rows{
      {"the stack runs out", 25, 3, rounds, 101, 6, true, 0, 28},
      {"the clip fills", 10, 100, rounds, 51018, weaponID, true, 80, 30},
      {"a full clip", 30, 5, rounds, 101, 6, false, 5, 30},
      {"rounds of class 0", 0, 5, classlessRounds, 101, 6, true, 0, 5},
      {"rounds of another class", 0, 5, classedRounds, 101, 6, false, 5, 0},
      {"another type of rounds", 0, 5, otherRounds, 101, 6, false, 5, 0},
      {"another item named as the weapon", 0, 5, rounds, 51018, stackID, false, 5, 0},
      {"another equipment slot", 0, 5, rounds, 101, 5, false, 5, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    arm(r.loaded, r.count, r.ammunition);
    answers();
    // The clock stands still between rows, so without this the reload time of the row before would
    // refuse the next one.
    client->reloadUntil = {};
    ASSERT_FALSE(handleReload(*zone, client, request(r.kind, r.ref)));
    const auto got = answers();
    // A reload that goes through is answered twice, first for the use and then with the result. A
    // refused one gets only the use answer, whose first word is 2 instead of 1.
    ASSERT_EQ(got.size(), r.done ? 2u : 1u);
    EXPECT_EQ(laterType(got[0]), useMessage);
    EXPECT_EQ(laterWord(got[0], 0), r.done ? 1u : 2u);
    EXPECT_EQ(stored("SELECT ammo FROM items WHERE id=1"), r.nowLoaded);
    // An emptied stack has no row left and a sum over no rows is null; coalesce turns that into
    // the expected 0.
    EXPECT_EQ(stored("SELECT coalesce(sum(count), 0) FROM items WHERE id=2"), r.left);
    EXPECT_EQ(player->inventory->Items[0].Ammo, r.nowLoaded);
    if (!r.done) continue;
    EXPECT_EQ(laterType(got[1]), reloadResult);
    // For the clip that fills these are 104, 54, 51018, 1, 80, 30, 0. The slot is sent less 16, so
    // 70 becomes 54, and the last word is 1 only when the stack is used up.
    const std::vector<std::uint32_t> words{104, stackSlot - 16, 51018, weaponID, r.left, r.nowLoaded, r.left == 0};
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(laterWord(got[1], i), words[i]) << i;
    EXPECT_EQ(player->inventory->Items.size(), r.left == 0 ? 1u : 2u);
    EXPECT_EQ(client->reloadUntil, now() + 1s);
  }
}

TEST_F(RangedTest, MalformedStaleAndEarlyReloadsAreDroppedOrRefused) {
  arm(0, 50);
  answers();
  EXPECT_EQ(handleReload(*zone, client, std::vector<std::uint8_t>(52)).message(), "invalid reload request length");
  // Built first and sent last: it holds number 1 while the accepted request holds 2, so it arrives
  // with a number already passed.
  auto old = request();
  ASSERT_FALSE(handleReload(*zone, client, request()));
  ASSERT_EQ(answers().size(), 2u);
  EXPECT_EQ(stored("SELECT ammo FROM items WHERE id=1"), 30);
  ASSERT_FALSE(handleReload(*zone, client, old));
  EXPECT_TRUE(answers().empty()) << "a repeated sequence number is dropped";
  // Empties the clip in memory, so that a full clip cannot be the reason for the refusal; only the
  // running reload time is left.
  player->inventory->Items[0].Ammo = 0;
  ASSERT_FALSE(handleReload(*zone, client, request()));
  auto got = answers();
  ASSERT_EQ(got.size(), 1u) << "still reloading";
  EXPECT_EQ(laterWord(got[0], 0), 2u);
  client->target = false;
  // Two seconds outlast the 1 s reload, so the silence that follows comes from the layout alone.
  clk.advance(2s);
  ASSERT_FALSE(handleReload(*zone, client, request()));
  EXPECT_TRUE(answers().empty()) << "the earlier layout has no reload";
}

TEST_F(RangedTest, AReloadDelaysTheNextAttackByItsTime) {
  struct row {
    const char* name;
    bool fighting;
    std::chrono::milliseconds recharging;      // left of the recharge
    std::chrono::milliseconds recharge, next;  // afterwards, from now
  };
  const auto attackDelay = [&] { return attackDelays(*zone, *player).first; };
  // Enough for three reloads of 30, as each row empties the clip in memory again.
  arm(0, 200);
  const auto delay = attackDelay();
  // A recharge still running is extended: 300 ms left plus 1000 gives 1300, and the attack due at
  // 800 moves to 1800. One that has ended counts from now, and the next attack then comes a full
  // attack delay after the reload. Out of a fight only the recharge moves and nextAttack stays
  // unset.
  const std::vector<row> rows{
      {"fighting while recharging", true, 300ms, 1300ms, 300ms + 1000ms + 500ms},
      {"fighting after the recharge", true, -300ms, 1000ms, 1000ms + delay},
      {"not fighting", false, -300ms, 1000ms, 0ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    player->inventory->Items[0].Ammo = 0;
    player->fighting = r.fighting ? prey : 0;
    player->rechargeUntil = now() + r.recharging;
    player->nextAttack = r.fighting ? now() + r.recharging + 500ms : wallTime{};
    client->reloadUntil = {};
    ASSERT_FALSE(handleReload(*zone, client, request()));
    EXPECT_EQ(player->rechargeUntil, now() + r.recharge);
    EXPECT_EQ(player->nextAttack, r.fighting ? now() + r.next : wallTime{});
  }
}

TEST_F(RangedTest, EachSwingSpendsARoundAndAnEmptyClipEndsTheFight) {
  // One round and no stack: the first swing can be paid for, the second cannot.
  arm(1, 0);
  addPrey(500);
  zone->combatRoll = [](std::uint32_t) { return 9999u; };  // every swing misses
  ASSERT_FALSE(attack(1, prey));
  step(10s);
  EXPECT_EQ(stored("SELECT ammo FROM items WHERE id=1"), 0) << "a miss costs a round too";
  EXPECT_EQ(player->inventory->Items[0].Ammo, 0u);
  EXPECT_EQ(player->fighting, prey);
  // Drops the packets of the first swing, so a stop message found below must come from the second.
  answers();
  step(10s);
  EXPECT_EQ(player->fighting, 0u) << "no round: the attack stops";
  bool stopped = false;
  for (const auto& p : answers()) stopped = stopped || laterType(p) == stopMessage;
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace qv
