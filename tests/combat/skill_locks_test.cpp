// Skill locks: the duration after bonuses, a lock stored before it is kept
// and announced, and the item-effect step that ends locks.
#include "combat/skill_locks.hpp"
#include "item_rules/item_ticks.hpp"
#include "items/gear_content.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Follows a skill lock from its duration to its end. lockSkill works out the seconds from the
// bonus, writes the row, then changes the player's map and queues the announcement;
// advanceItemEffects later removes the locks that are due and tells the client. The tests compare
// the map, the row and the packets, with times taken from a clock that only they advance.
constexpr std::uint32_t lockBonusProgram = 902;

struct SkillLockTest : fightTest {
  Item bonusNano;
  std::shared_ptr<character> player;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    bonusNano.ID = lockBonusProgram;
    content.NanosByID[lockBonusProgram] = &bonusNano;
    player = addPlayer(1);
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (1, 'P1')"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  }
  // Replaces both the item's sections and the active nanos, so the bonuses of successive rows do
  // not add up. The content table already points at bonusNano, so the change takes effect at once.
  void giveBonus(std::int32_t bonus) {
    ItemSection s;
    s.Type = 2;
    s.Functions = std::vector<ItemFunction>{gear::wear(382, bonus)};
    bonusNano.Sections = {s};
    player->activeNanos = {activeNano{.program = lockBonusProgram}};
  }
  // The (action, last word) pairs of the character actions `id` received.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> actions(std::uint32_t id) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& p : received(id)) {
      if (typeOf(p) == characterActionMessage) out.emplace_back(getU32(p, 36), getU32(p, 52));
    }
    return out;
  }
  // Seconds from now until the stored end. A failed query or a missing value gives -1000, which is
  // far from every duration expected here.
  std::int64_t storedUntil(std::uint32_t skill) {
    auto v = db->queryValue<wallTime>("SELECT locked_until FROM skill_locks WHERE player_id=1 AND skill=?", skill);
    return v && *v ? std::chrono::duration_cast<std::chrono::seconds>(**v - now()).count() : -1000;
  }
};

TEST_F(SkillLockTest, TheDurationFollowsTheBonusInTheClientsPrecision) {
  struct row {
    std::int32_t base, bonus, seconds;
  };
  // The bonus is a percentage, but some results fall one short of the exact product: 1800 with 50
  // gives 2699, not 2700. Fractions are cut towards zero, so 15 with -150 goes from -7.5 to -7,
  // and a negative result is not raised to 0.
  const std::vector<row> rows{{1800, 50, 2699}, {600, 10, 659}, {1800, 100, 3599}, {1800, -50, 900},
                              {1800, 0, 1800},  {15, -100, 0},  {15, -150, -7}};
  for (const row& r : rows) {
    giveBonus(r.bonus);
    EXPECT_EQ(skillLockSeconds(*zone, *player, r.base), r.seconds) << r.base << " " << r.bonus;
  }
}

TEST_F(SkillLockTest, ALockIsStoredThenKeptAndAnnouncedAndAFailedWriteChangesNothing) {
  giveBonus(50);
  combatOutbox outbox;
  ASSERT_FALSE(lockSkill(*zone, *player, 100, 1800, now(), outbox));
  // Sending also empties the outbox, which is why a single packet is expected in it after the
  // second lock.
  sendCombatUpdates(*zone, outbox);
  EXPECT_EQ(player->skillLocks, (std::map<std::uint32_t, wallTime>{{100, now() + 2699s}}));
  EXPECT_EQ(storedUntil(100), 2699);
  const auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(getU32(got[0], 36), 170u);
  EXPECT_EQ(getU32(got[0], 48), 100u);
  EXPECT_EQ(getU32(got[0], 52), 1800u) << "the client is told the base seconds";

  // A new lock of the same skill moves the one row.
  clk.advance(10s);
  // Ten seconds on, the row again ends 2699 s from now, so the new lock restarts the time instead
  // of keeping the old end.
  ASSERT_FALSE(lockSkill(*zone, *player, 100, 1800, now(), outbox));
  EXPECT_EQ(storedUntil(100), 2699);

  // With the writer stopped the row cannot be stored, so neither the map nor the outbox may
  // change.
  world.writer.stop();
  const auto before = player->skillLocks;
  EXPECT_EQ(lockSkill(*zone, *player, 101, 60, now(), outbox).message(), "database writer is closed");
  EXPECT_EQ(player->skillLocks, before);
  EXPECT_EQ(queuedFor(outbox, *zone->clients.at(1)).size(), 1u) << "only the relock's announcement";
  EXPECT_EQ(outbox.packets.size(), 1u);
}

TEST_F(SkillLockTest, TheItemEffectStepEndsLocksDueNowForReadyClientsOnly) {
  // One lock ends exactly now, one ended a second ago and one has a second to go; a lock due at
  // this very moment counts as ended.
  player->skillLocks = {{100, now()}, {101, now() - 1s}, {102, now() + 1s}};
  zone->clients.at(1)->loading = true;
  advanceItemEffects(*zone, now());
  EXPECT_EQ(player->skillLocks.size(), 3u) << "a loading client's locks wait";
  zone->clients.at(1)->loading = false;
  advanceItemEffects(*zone, now());
  EXPECT_EQ(player->skillLocks, (std::map<std::uint32_t, wallTime>{{102, now() + 1s}}));
  auto ended = actions(1);
  // Sorted so that the comparison does not depend on the order in which the ends are sent.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{164, 100}, {164, 101}}));
}

}  // namespace
}  // namespace qv
