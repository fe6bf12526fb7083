// The snake jab on the fought NPC: the shipped item's shape, a jab stored
// with its nano cost and lock in the outcome's batch and answered, the
// damage of the highest roll, a kill's death action, and refusals.
#include "combat/snake_jab.hpp"
#include "item_rules/item_uses.hpp"
#include "items/inventory.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Drives useSnakeJab directly and compares what it leaves behind in the live character, the fought
// NPC, the stored rows and the client's messages. SetUp builds a character that meets the jab's
// demands, so a test changes only the condition it is about. A test names the target, passes the
// item with a request from use(), then reads answers(), which holds what arrived since its last
// call. Messages left unread would therefore turn up in the next check. Locks are tested by
// advancing clk, not by waiting.
constexpr std::uint32_t jabber = 1;
constexpr std::uint32_t jab = 117610;
constexpr std::uint32_t itemUsed = 0x35505644, jabDamageMessage = 0x4727213E, jabHealthMessage = 0x3710256C;

struct SnakeJabTest : fightTest {
  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
  std::uint32_t sequence = 0;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    // A fatal failure in SetUp keeps the test body from running, so a missing shipped record stops
    // here instead of being entered in the map as null.
    ASSERT_TRUE(shippedContent().item(jab));
    content.ItemsByID[jab] = shippedContent().item(jab);
    player = addPlayer(jabber);
    player->nano = 50;
    playerInventory inv;
    inv.LastID = 5;
    inv.Items = {item()};
    player->inventory = box<playerInventory>::of(inv);
    // The row starts with the same nano as the live character, 50, so a stored 48 later on can
    // only come from the jab.
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health, nano) VALUES (1, 'P1', 100, 50)"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
    client = zone->clients.at(jabber);
    client->target = true;
    // Martial Arts above 10.
    for (const trainedStat& s : trainingStats(player->stats))
      if (s.stat == 100) *s.value = 30;
    // The loop writes the trained value; the effective value is checked here because bonuses are
    // added to it and it is the one that has to exceed 10.
    ASSERT_GT(effectiveStat(*zone->statTables, *player, 100).value, 10);
  }
  static ownedItem item(std::uint16_t count = 1) {
    return {.ID = 5, .Type = 51005, .Template = jab, .Quality = 1, .Slot = 64, .Count = count, .Ammo = 0};
  }
  // Twelve words of four bytes fill the 48 bytes exactly. The sequence word rises with each call,
  // so two requests of one test are never identical, and the last word, 64, equals the slot given
  // by item().
  std::vector<std::uint8_t> use() {
    std::vector<std::uint8_t> m(48);
    const std::uint32_t words[] = {useMessage, characterIdentity, jabber, 0,   0, ++sequence, 3,
                                   1,          characterIdentity, jabber, 104, 64};
    for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
    return m;
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> answers() { return laterAnswers(jabber); }
  // Returns -1 for a failed query, no row or NULL, a value no test here expects, so a broken query
  // cannot pass as a zero count.
  int count(const char* sql) {
    auto v = db->queryValue<int>(sql);
    return v && *v ? **v : -1;
  }
};

TEST_F(SnakeJabTest, TheShippedJabHasItsShape) {
  EXPECT_TRUE(snakeJab(content, item()));
  EXPECT_FALSE(snakeJab(content, item(2)));
  Item changed = *content.item(jab);
  (*changed.Sections[3].Functions)[2].Arguments[2].Integer = 11;
  // The map keeps the address of the local record, so that record must live until the check below
  // is done.
  content.ItemsByID[jab] = &changed;
  EXPECT_FALSE(snakeJab(content, item())) << "a lock of 11 s is not the built-in effect";
}

TEST_F(SnakeJabTest, AJabIsStoredWithItsCostAndLockAndAnswered) {
  auto npc = addPrey(100000);
  player->fighting = prey;
  // An empty error does not prove a hit: a refused jab returns none either. The answers, health
  // and nano below tell the two apart.
  ASSERT_FALSE(useSnakeJab(*zone, client, item(), use()));
  EXPECT_EQ(npc->health, 100000u - 2) << "roll 0, no resistance: base 2";
  auto got = answers();
  std::vector<std::uint32_t> types;
  // Action messages share one type, so their first word stands in for it; the lock message shows
  // up in this list as 170.
  for (const auto& [type, words] : got) types.push_back(type == characterActionMessage ? words[0] : type);
  ASSERT_GE(types.size(), 6u);  // the prey's answer to the attack may follow
  types.resize(6);
  EXPECT_EQ(types, (std::vector<std::uint32_t>{useMessage, itemUsed, jabDamageMessage, jabHealthMessage, 170,
                                               characterStatMessage}));
  EXPECT_EQ(got[0].second[0], 1u);
  EXPECT_EQ(got[1].second, (std::vector<std::uint32_t>{jab, jab, 1, 1, 3, 104, 48, characterIdentity, prey}));
  // Damage is sent as a negative change in an unsigned word: 2 points become 0xFFFFFFFE.
  EXPECT_EQ(got[2].second, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(-2), 91}));
  EXPECT_EQ(got[4].second, (std::vector<std::uint32_t>{170, 0, 0, 100, 10}));
  EXPECT_EQ(got[5].second, (std::vector<std::uint32_t>{214, 48}));
  // The cost of 2 must show in the live nano, the saved vitals and the row alike, 50 - 2 = 48 in
  // each.
  EXPECT_EQ(player->nano, 48u);
  EXPECT_EQ(player->savedVitals.Nano, 48u);
  EXPECT_EQ(player->skillLocks.at(100), now() + 10s);
  EXPECT_EQ(count("SELECT nano FROM characters WHERE id=1"), 48);
  EXPECT_EQ(count("SELECT count(*) FROM skill_locks WHERE player_id=1 AND skill=100"), 1);
  EXPECT_EQ(count("SELECT health FROM characters WHERE id=1000001"), 100000 - 2);

  // Locked for 10 s: refused with 2, nothing charged.
  clk.advance(9s);
  ASSERT_FALSE(useSnakeJab(*zone, client, item(), use()));
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second[0], 2u);
  EXPECT_EQ(player->nano, 48u);
}

TEST_F(SnakeJabTest, TheHighestRollHitsForFourAndAKillEndsWithTheDeathAction) {
  auto npc = addPrey(100000);
  player->fighting = prey;
  // The bound is exclusive, so 2 is the highest roll of 3 and 99 the highest of 100; other rolls
  // stay at 0.
  zone->combatRoll = [](std::uint32_t bound) { return bound == 3 ? 2u : bound == 100 ? 99u : 0u; };
  ASSERT_FALSE(useSnakeJab(*zone, client, item(), use()));
  EXPECT_EQ(npc->health, 100000u - 4) << "2 + roll 2";
  EXPECT_EQ(player->nano, 48u);

  // One second past the 10 s lock, so the second jab is not refused.
  clk.advance(11s);
  npc->health = 1;
  // Drops the first jab's messages, so that the last one read below belongs to the kill.
  answers();
  ASSERT_FALSE(useSnakeJab(*zone, client, item(), use()));
  // The jab deals more than the 1 health left; the unsigned value has to stop at 0 and not wrap.
  EXPECT_EQ(npc->health, 0u);
  auto got = answers();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, characterActionMessage);
  EXPECT_EQ(got.back().second, (std::vector<std::uint32_t>{153, 0, 0, 0, 5}));
  EXPECT_EQ(count("SELECT health FROM characters WHERE id=1000001"), 0);
}

TEST_F(SnakeJabTest, RefusedJabsChargeNothing) {
  auto npc = addPrey(100000);
  struct row {
    const char* name;
    std::function<void()> arrange, undo;
  };
  const std::vector<row> rows{
      {"no fight", [&] { player->fighting = 0; }, [] {}},
      {"sitting", [&] { player->sitting = true; }, [&] { player->sitting = false; }},
      {"nano 2 (the item asks for more)", [&] { player->nano = 2; }, [&] { player->nano = 50; }},
      {"a dead target", [&] { npc->health = 0; }, [&] { npc->health = 100000; }},
      {"an unseen target", [&] { client->npcs.clear(); }, [&] { client->npcs.insert(prey); }},
      {"out of reach (3 m and the two extents)",
       [&] {
         npc->position = {100, 0, 110};
       },
       [&] {
         npc->position = {100, 0, 100};
       }},
  };
  for (const row& r : rows) {
    // Set anew for every row because the "no fight" row clears it and its undo does nothing.
    player->fighting = prey;
    r.arrange();
    // Read after arrange(), since one row lowers the nano to 2 and the check is that the refusal
    // leaves that value alone.
    const std::uint32_t nano = player->nano;
    ASSERT_FALSE(useSnakeJab(*zone, client, item(), use())) << r.name;
    auto got = answers();
    ASSERT_EQ(got.size(), 1u) << r.name;
    EXPECT_EQ(got[0].second[0], 2u) << r.name;
    EXPECT_EQ(player->nano, nano) << r.name;
    r.undo();
  }
  EXPECT_FALSE(player->skillLocks.contains(100));
  EXPECT_EQ(npc->health, 100000u);
}

}  // namespace
}  // namespace qv
