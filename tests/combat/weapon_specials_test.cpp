// Weapon specials on one zone: the lock durations, a special answered with
// its result and its lock stored in the outcome's batch, a special during its
// lock (or of the wrong length) refused, and the brawl's stun.
#include "combat/handlers.hpp"
#include "combat/weapon_specials.hpp"
#include "items/inventory.hpp"
#include "movement/movement.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Sends weapon special requests through handleWeaponSpecial and checks damage, result message,
// lock and stored rows together, while the lock durations and the brawl are tested one level
// lower, through weaponSpecialLockSeconds and prepareBrawl. The fighter starts with an empty
// inventory, and the gun is added only by the test that needs it. Requests come from special(),
// and answers() returns what the fighter received since the last call, so a test empties it before
// the step it wants to judge. The rolls come from the fixture unless a test replaces combatRoll.
constexpr std::uint32_t fighter = 1;
constexpr std::uint32_t specialRequest = 0x51492120;
constexpr std::uint32_t specialResult = 0x754F1115;

struct WeaponSpecialsTest : fightTest {
  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
  std::deque<Item> records;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    // The built-in fists of brawling and dimach.
    for (std::uint32_t id : {70292u, 70293u, 42033u, 42032u}) {
      // The records must be present before the map takes their addresses; the id in the message
      // tells which one is missing.
      ASSERT_TRUE(shippedContent().item(id)) << id;
      content.ItemsByID[id] = shippedContent().item(id);
    }
    player = addPlayer(fighter);
    // An empty inventory means no weapon in hand, which is why the dimach result below starts with
    // 0, while the gun in slot 6 gives 6.
    player->inventory = box<playerInventory>::of();
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health) VALUES (1, 'P1', 100)"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
    client = zone->clients.at(fighter);
    client->target = true;
  }
  // Seven words make up the 28 bytes of a valid request. The target defaults to the prey, and the
  // skill, the last word, chooses the special.
  std::vector<std::uint8_t> special(std::uint32_t skill, std::uint32_t target = prey) {
    std::vector<std::uint8_t> m(28);
    const std::uint32_t words[] = {specialRequest, characterIdentity, fighter, 0, characterIdentity, target, skill};
    for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
    return m;
  }
  // What the fighter received since the last call, in the later layout: (type, body words).
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> answers() { return laterAnswers(fighter); }
  // Sets the trained value of `skill` so that its effective value is `v`.
  void skillAt(character& c, std::uint32_t skill, std::int32_t v) {
    for (const trainedStat& s : trainingStats(c.stats)) {
      if (s.stat == skill) *s.value = 1;  // (stats all zero read as the breed's defaults)
    }
    // With the trained value at 1, whatever the effective value has beyond 1 comes from bonuses.
    // If it reads 5, `from` is 4, and a wanted 100 needs a trained value of 96.
    const std::int32_t from = effectiveStat(*zone->statTables, c, skill).value - 1;
    for (const trainedStat& s : trainingStats(c.stats)) {
      if (s.stat == skill) *s.value = static_cast<std::uint16_t>(v - from);
    }
    // The sum above holds only while the bonus does not depend on the trained value and the result
    // fits 16 bits, so the outcome is measured again. A failed assertion here leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(effectiveStat(*zone->statTables, c, skill).value, v);
  }
};

TEST_F(WeaponSpecialsTest, LocksFollowTheWeaponsDelaysAndTheSkill) {
  struct row {
    const char* name;
    std::uint32_t skill;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> weapon;
    std::int32_t v;
    std::int64_t seconds;
  };
  // The first two rows share the delay 250 and differ only in skill: 3000 brings the lock down to
  // 10 s, 100 leaves it at 97 s. Rows named for a floor use a skill or delay extreme enough that
  // the lower limit decides.
  const std::vector<row> rows{
      {"aimed shot at its floor", aimedShotSkill, {{210, 250}}, 3000, 10},
      {"aimed shot less skilled", aimedShotSkill, {{210, 250}}, 100, 97},
      {"burst", burstSkill, {{210, 100}, {374, 500}}, 100, 21},
      {"burst at its floor", burstSkill, {{210, 10}}, 500, 8},
      {"fast attack never below 1 s", fastAttackSkill, {{294, 100}}, 2000, 1},
      {"fling shot", flingShotSkill, {{294, 100}}, 100, 14},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Item weapon;
    for (auto [stat, value] : r.weapon) weapon.Stats.Pairs.push_back(ItemStat{stat, value});
    // Each row trains a fresh copy, so no skill carries over into the next row or into the player.
    character c = *player;
    skillAt(c, r.skill, r.v);
    EXPECT_EQ(weaponSpecialLockSeconds(*zone, c, &weapon, r.skill), r.seconds);
  }
}

TEST_F(WeaponSpecialsTest, ADimachIsStoredWithItsLockInOneBatchAndRefusedWhileLocked) {
  auto npc = addPrey(100000);
  // One byte short of the 28 expected. This is reported as an error, whereas a special refused by
  // its lock returns none.
  EXPECT_EQ(handleWeaponSpecial(*zone, client, std::vector<std::uint8_t>(27)).message(),
            "invalid secondary special attack length");
  ASSERT_FALSE(handleWeaponSpecial(*zone, client, special(dimachSkill)));
  const std::uint32_t damage = 100000 - npc->health;
  EXPECT_GT(damage, 0u) << "every roll of the fixture lands";
  auto got = answers();
  // Only a lower bound, as further messages may follow the result and the lock; the order of those
  // two is fixed.
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(std::ranges::none_of(got, [](const auto& m) { return m.first == specialRequest; }))
      << "no echo: the fighter does not fight the prey";
  EXPECT_EQ(got[0].first, specialResult);
  EXPECT_EQ(got[0].second,
            (std::vector<std::uint32_t>{0, damage, 0xFFFFFFFF, characterIdentity, prey, dimachSkill, 0}));
  EXPECT_EQ(got[1].first, characterActionMessage);
  EXPECT_EQ(got[1].second, (std::vector<std::uint32_t>{170, 0, 0, dimachSkill, 1800}));
  ASSERT_TRUE(player->skillLocks.contains(dimachSkill));
  EXPECT_EQ(player->skillLocks.at(dimachSkill), now() + 1800s);
  // The skill is written as a plain 144 here, so the test also notices if dimachSkill no longer
  // has that stored number.
  EXPECT_EQ(count("SELECT count(*) FROM skill_locks WHERE player_id=1 AND skill=144"), 1);
  EXPECT_EQ(count("SELECT health FROM characters WHERE id=1000001"), static_cast<int>(npc->health));

  // Locked: nothing at all, even much later within the lock.
  clk.advance(1799s);
  // The 1800 s lock has 1 s left after the 1799 s advance. Unlike a refused snake jab, which is
  // answered with 2, this refusal sends nothing.
  ASSERT_FALSE(handleWeaponSpecial(*zone, client, special(dimachSkill)));
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(npc->health, 100000 - damage);

  // A failed batch changes nothing.
  const wallTime locked = player->skillLocks.at(dimachSkill);
  // 1799 s and 2 s make 1801 s, just past the lock, so the error expected next comes from the
  // stopped writer and not from a lock still running.
  clk.advance(2s);
  world.writer.stop();
  EXPECT_TRUE(handleWeaponSpecial(*zone, client, special(dimachSkill)));
  EXPECT_EQ(npc->health, 100000 - damage);
  // The lock has run out by now but its entry is still there. An unchanged time shows that the new
  // lock reaches the character only after the batch is stored.
  EXPECT_EQ(player->skillLocks.at(dimachSkill), locked) << "the old lock stays";
}

// The four specials of a weapon in the hand, each through the handler: its
// damage rule, its result (ammunition shown except for FastAttack), its lock
// stored and announced. The fixture's rolls never crit and draw the lowest,
// and the weapon's damage is 10 to 10, so each rule shows in the damage.
TEST_F(WeaponSpecialsTest, EachWeaponSpecialDealsItsDamageAndStoresItsLock) {
  constexpr std::uint32_t gun = 740;
  constexpr std::uint32_t allFour = 0x40000 | 0x800 | 0x1000 | 0x4000;
  Item& record = content.ItemRecords.emplace_back();
  record.RecordType = itemRecordType;
  record.ID = gun;
  record.HeaderWords = {51018, 0, 0, 0};
  record.Quality = 20;
  for (auto [stat, value] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{
           {30, allFour}, {298, 64}, {286, 10}, {285, 10}, {212, 30}, {210, 100}, {374, 500}, {294, 100}})
    record.Stats.Pairs.push_back(ItemStat{stat, value});
  content.ItemsByID[gun] = &record;
  player->inventory->Items = {
      ownedItem{.ID = 1, .Type = 51018, .Template = gun, .Quality = 20, .Slot = 6, .Count = 1, .Ammo = 7}};
  player->inventory->LastID = 1;
  skillAt(*player, 164, 1000);  // concealment beyond the prey's perception

  struct row {
    const char* name;
    std::uint32_t skill;
    std::uint32_t hits;        // weapon damages dealt, each the same
    std::uint32_t ammunition;  // the result's ammunition word
    bool sneaking;
  };
  const std::vector<row> rows{
      {"fast attack", fastAttackSkill, 1, 0xFFFFFFFF, false},
      {"burst", burstSkill, 3, 7, false},
      {"fling shot", flingShotSkill, 1, 7, false},
      {"aimed shot", aimedShotSkill, 1, 7, true},
  };
  // Taken from the first row and used as the unit for the rest, so a row with one hit has to come
  // first. If a hit took 10, the burst would have to take 30; with the burst first, the unit would
  // be three times too large.
  std::uint32_t single = 0;  // the damage of one weapon hit
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Ends the fight of the previous row and replaces the prey, so every special meets full health
    // and a fighter who is not yet fighting.
    zone->fighting.clear();
    player->fighting = 0;
    zone->characters.erase(prey);
    auto npc = addPrey(100000);
    player->movement = box<playerMovement>::of();
    if (r.sneaking) player->movement->components[0] = modeSneak;
    // Discards what the previous row and the setup have sent, or the search below could find an
    // older result.
    answers();

    ASSERT_FALSE(handleWeaponSpecial(*zone, client, special(r.skill)));
    const std::uint32_t damage = 100000 - npc->health;
    ASSERT_GT(damage, 0u);
    if (single == 0) single = damage;
    EXPECT_EQ(damage, r.hits * single);
    const auto got = answers();
    // Searched by type and not by position, since other messages may come before the result.
    const auto result =
        std::ranges::find(got, specialResult, &std::pair<std::uint32_t, std::vector<std::uint32_t>>::first);
    ASSERT_NE(result, got.end());
    EXPECT_EQ(result->second,
              (std::vector<std::uint32_t>{6, damage, r.ammunition, characterIdentity, prey, r.skill, 0}));
    // The lock is computed from the same character and record the handler used, so this row checks
    // that it is announced and stored; its length is covered by the duration test.
    const std::int64_t lock = weaponSpecialLockSeconds(*zone, *player, &record, r.skill);
    EXPECT_TRUE(std::ranges::any_of(got, [&](const auto& m) {
      return m.first == characterActionMessage &&
             m.second == std::vector<std::uint32_t>{170, 0, 0, r.skill, static_cast<std::uint32_t>(lock)};
    })) << "the lock is announced";
    EXPECT_EQ(count("SELECT count(*) FROM skill_locks WHERE player_id=1 AND skill=" + std::to_string(r.skill)), 1);
    EXPECT_EQ(player->inventory->Items[0].Ammo, 7u) << "specials spend no rounds";
  }
  // Holds because the aimed shot is the last row: `fighting` was set to 0 at the start of that
  // row, so only this shot can have set it.
  EXPECT_EQ(player->fighting, prey) << "an aimed shot that leaves the prey alive starts the fight";
}

TEST_F(WeaponSpecialsTest, ABrawlStunsASurvivorWithOneStunAndNeverTheDead) {
  std::vector<std::uint32_t> bounds;
  zone->combatRoll = [&](std::uint32_t bound) {
    // Every bound asked for is recorded, which lets the test see which rolls were made as well as
    // their effect.
    bounds.push_back(bound);
    return 0u;  // lands, critical, stuns
  };
  auto npc = addPrey(100000);
  // A stun from another caster with 1 s left, so the test can tell replacing it from adding a
  // second one.
  npc->activeNanos = {activeNano{.program = stunProgram, .caster = 9, .remaining = 1s, .expiresAt = now() + 1s}};
  // The outcome is read from the returned copy of the NPC, where the new stun must run 3 s from
  // now instead of the old 1 s.
  auto [stunned, copy] = prepareBrawl(*zone, *player, *npc, now());
  EXPECT_TRUE(stunned);
  ASSERT_EQ(copy.activeNanos.size(), 1u);
  EXPECT_EQ(copy.activeNanos[0].caster, fighter);
  EXPECT_TRUE(zone->traceHolders[fighter].contains(npc->id)) << "the stunned is noted under its stunner";
  EXPECT_EQ(copy.activeNanos[0].expiresAt, now() + 3s);
  EXPECT_FALSE(copy.motion->moving);

  npc->health = 1;
  // The first brawl's rolls must go, or its rolls of 100 would be counted with the second's.
  bounds.clear();
  auto [dead, killed] = prepareBrawl(*zone, *player, *npc, now());
  EXPECT_FALSE(dead);
  EXPECT_EQ(killed.health, 0u);
  // The critical roll and the stun roll both use a bound of 100, so a second one in the list would
  // mean that a stun was rolled for the dead.
  EXPECT_EQ(std::ranges::count(bounds, 100u), 1) << "the critical roll only: no stun roll for the dead";
}

}  // namespace
}  // namespace qv
