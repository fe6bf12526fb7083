// Player regeneration: the intervals from Stamina and Psychic, the step on
// each client's 2 s clock, seated regeneration, the health message only
// when it tells something, resurrection shock, a nano drain and the dead.
#include "combat/combat_ticks.hpp"
#include "combat/fights.hpp"
#include "items/gear_content.hpp"
#include "world/character_stats.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Steps the regeneration of one wounded player and checks health, nano and the messages sent. Each
// step moves the clock, then the client's counter by 2, and a gain falls due when the new count is
// a multiple of its interval. The tests therefore set the counter 2 below the multiple they want.
// The very first step only starts the clock, so it has to come before any step that should count.
constexpr std::uint32_t healthMessage = 0x3710256C;
constexpr std::uint32_t regenerationStatMessage = 0x2B333D6E;
constexpr std::uint32_t drainProgram = 901;

struct RegenerationTest : fightTest {
  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
  // The content table holds this item's address, so it is a member and not a local of the test.
  Item drain;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    player = addPlayer(1);
    client = zone->clients.at(1);
    // Stamina and Psychic 6: health every 29 s, nano every 29 s.
    player->stats.Abilities = {6, 6, 6, 6, 6, 6};
    player->stats.Body.BodyDevelopment = 200;
    player->health = 1;
    player->nano = 0;
  }
  const statContent& tables() const { return *zone->statTables; }
  // Starts from the same 200 that SetUp gives to Body Development; the expected gains are wrong if
  // only one of them changes.
  std::int32_t body() const { return effectiveSkill(tables(), *player, 152, 200, {0, 0, 100, 0, 0, 0}); }
  // One step `dt` after the previous one, with the counter at `counted`
  // before it moves on by 2.
  void regenerate(std::chrono::milliseconds dt, std::optional<std::uint32_t> counted = std::nullopt) {
    // Set before the step adds its 2: passing 54 tests the count 56, which is twice 28.
    if (counted) client->regenerationSeconds = *counted;
    clk.advance(dt);
    advanceRegeneration(*zone, now());
  }
  // Counts everything received since the test began, so callers compare with an earlier count.
  std::size_t healthMessages(std::uint32_t id) {
    std::size_t n = 0;
    for (const auto& p : received(id)) n += typeOf(p) == healthMessage && aboutOf(p) == 1;
    return n;
  }
};

TEST_F(RegenerationTest, IntervalsFollowStaminaAndPsychicAndDoubleInAFight) {
  struct row {
    std::uint16_t ability;
    bool fighting;
    std::uint32_t interval;
  };
  // Both abilities get the same value, so one row checks both intervals. In a fight 29 becomes 59
  // and not 58, so the doubling is not applied to the shortened whole number. The interval never
  // drops below 1, and at 2000 a fight no longer lengthens it.
  const std::vector<row> rows{{6, false, 29},  {6, true, 59},    {30, false, 28}, {869, false, 1},
                              {870, false, 1}, {2000, false, 1}, {2000, true, 1}};
  for (const row& r : rows) {
    player->stats.Abilities.Stamina = r.ability;
    player->stats.Abilities.Psychic = r.ability;
    player->fighting = r.fighting ? prey : 0;
    const auto [health, nano] = regenerationIntervals(tables(), *player);
    EXPECT_EQ(health, r.interval) << r.ability << " " << r.fighting;
    EXPECT_EQ(nano, r.interval) << r.ability << " " << r.fighting;
  }
}

TEST_F(RegenerationTest, EachClientRegeneratesOnItsOwnTwoSecondClock) {
  regenerate(0ms);
  const wallTime start = now();
  EXPECT_EQ(client->regenerationAt, start) << "the first step only starts the clock";
  // Three whole periods of 2 s fit into 7 s, which leaves 1 s over. The next step of 1000 ms
  // completes the fourth period, yet the counter gains 2 per step however many periods have
  // passed.
  regenerate(7000ms);
  EXPECT_EQ(client->regenerationAt, start + 6s) << "a stall of 7 s moves the clock by 6 s";
  EXPECT_EQ(client->regenerationSeconds, 2u) << "and the counter by 2";
  regenerate(1000ms);
  EXPECT_EQ(client->regenerationSeconds, 4u);
  EXPECT_EQ(player->health, 1u);

  // Nano on the even interval (28), health on the counter's multiples of 29 (58).
  const std::size_t shown = healthMessages(1);
  regenerate(2000ms, 54);
  EXPECT_EQ(player->nano, static_cast<std::uint32_t>(3 + body() / 100));
  EXPECT_EQ(player->health, 1u);
  EXPECT_EQ(healthMessages(1), shown + 1) << "a wounded player's unchanged health is still shown";
  // The count reaches 58, twice 29, so health is due; it is no multiple of 28, so nano is not.
  regenerate(2000ms, 56);
  EXPECT_EQ(player->health, static_cast<std::uint32_t>(1 + body() / 100 + 3));
  EXPECT_EQ(healthMessages(1), shown + 2);

  // Seated: half the health interval (14) and a quarter of Body Development.
  player->sitting = true;
  const std::uint32_t health = player->health;
  // The count reaches 14. The seated gain takes a 25th of the skill where the standing one takes a
  // 100th, and the fixed 3 stays.
  regenerate(2000ms, 12);
  EXPECT_EQ(player->health, health + body() / 25 + 3);
  bool nanoShown = false;
  for (const auto& p : received(1))
    nanoShown = nanoShown || (typeOf(p) == regenerationStatMessage && getU32(p, 36) == 214);
  EXPECT_TRUE(nanoShown);
}

TEST_F(RegenerationTest, FullHealthIsShownEveryTenCountedSecondsOnlyOutOfCombat) {
  player->health = maximumHealth(tables(), *player);
  regenerate(0ms);
  regenerate(2000ms, 6);
  EXPECT_EQ(healthMessages(1), 0u);
  regenerate(2000ms, 8);
  EXPECT_EQ(healthMessages(1), 1u);
  auto npc = addPrey(50);
  // Only the NPC's side of the fight is set. The player's own fighting field stays 0, yet the
  // message due at the count of 20 is held back.
  npc->fighting = 1;
  zone->fighting[prey] = npc;
  regenerate(2000ms, 18);
  EXPECT_EQ(healthMessages(1), 1u) << "nobody is told while an NPC fights the player";
}

TEST_F(RegenerationTest, ShockWearsOffANanoDrainEmptiesAndTheDeadOnlyKeepTheirClock) {
  player->resurrectionShock = 5000;
  regenerate(0ms);
  int steps = 0;
  // The limit of 1000 ends the loop even if the shock never falls. The 186 steps expected come to
  // 372 s.
  while (player->resurrectionShock > 0 && steps < 1000) {
    regenerate(2000ms);
    ++steps;
  }
  EXPECT_EQ(steps, 186);

  // A drain of 10 against a gain of 3 takes nano down even at its maximum.
  ItemSection s;
  s.Type = 2;
  // The usual gain is 3 plus a 100th of the skill; taking off 10 plus that same 100th leaves a net
  // loss of 7, whatever the skill is.
  s.Functions = std::vector<ItemFunction>{gear::wear(364, -10 - body() / 100)};
  drain.ID = drainProgram;
  drain.Sections = {s};
  content.NanosByID[drainProgram] = &drain;
  player->activeNanos = {activeNano{.program = drainProgram}};
  const std::uint32_t top = maximumNano(tables(), *player);
  player->nano = top;
  regenerate(2000ms, 26);
  EXPECT_EQ(player->nano, top > 7 ? top - 7 : 0);
  player->nano = 5;
  regenerate(2000ms, 26);
  EXPECT_EQ(player->nano, 0u) << "never below 0";

  player->health = 0;
  player->nano = 0;
  // With the drain gone, a nano of 0 at the due count of 28 shows that the dead gain nothing.
  player->activeNanos.clear();
  regenerate(2000ms, 26);
  EXPECT_EQ(player->nano, 0u);
  EXPECT_EQ(player->health, 0u);
  EXPECT_EQ(client->regenerationSeconds, 28u) << "the clock runs on";
}

}  // namespace
}  // namespace qv
