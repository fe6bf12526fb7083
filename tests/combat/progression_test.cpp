// Kill experience and levels: who earns a kill, what it pays with bonuses
// and level-ups, the stored award and what the player and those around see.
#include "combat/progression.hpp"
#include "gamedata/npc_combat.hpp"
#include "items/gear_content.hpp"
#include "teams/teams.hpp"
#include "task/log.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Most tests call prepareKillReward on a living victim in the zone and a dead copy of it, and
// check the award, its absence or the error. One runs a real attack to follow an award into the
// database, memory and packets, and the last passes hand-made awards through applyExperienceAward
// and sendCombatUpdates. Victims and the bonus nano point at members of the fixture, so changing
// profile or bonusNano takes effect on characters already set up.
constexpr std::uint32_t statMessage = 0x2B333D6E;
constexpr std::uint32_t bonusProgram = 900;

std::uint32_t bodyWord(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 36 + 4 * i); }

struct ProgressionTest : fightTest {
  NPCCombatProfile profile;
  Item bonusNano;

  void SetUp() override {
    fightTest::SetUp();
    // Every level needs 1000; title level n pays 10 n points.
    content.ExperienceTable.assign(199, 1000);
    // The zone gets a copy of its tables with the points per title level for profession 1, which
    // addKiller assigns. Pointing records at content lets the bonus nano registered below be
    // found.
    auto tables = std::make_shared<statContent>(*zone->statTables);
    tables->professions[1].ip = {10, 20, 30, 40, 50, 60};
    tables->records = &content;
    zone->statTables = tables;
    bonusNano.ID = bonusProgram;
    content.NanosByID[bonusProgram] = &bonusNano;
    profile.Experience = 300;
  }
  std::shared_ptr<character> addKiller(std::uint16_t level, std::uint32_t experience) {
    auto p = addPlayer(1);
    p->level = level;
    p->experience = experience;
    p->profession = 1;
    // Replaces the whole stats object, so the starting 100 points have to be set after it.
    p->stats = defaultCharacterStats(*zone->statTables, 1);
    p->stats.ImprovementPoints = 100;
    return p;
  }
  std::shared_ptr<character> addVictim(std::uint16_t level, std::uint32_t health) {
    auto npc = addPrey(health);
    npc->level = level;
    // Shares a pointer without owning anything: the empty owner means the fixture's profile is
    // never deleted through it. Because it is not a copy, a test can still change
    // profile.Experience after adding the victim.
    npc->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<void>(), &profile);
    return npc;
  }
  // The victim as the damage write sees it: dead, led by player 1.
  character killed(const character& npc) {
    // Works on a copy, because the reward compares the NPC still alive in the zone with its state
    // after the blow.
    character dead = npc;
    dead.health = 0;
    // The first number is the leading player and the second the leading team; a case below uses
    // {0, 5} for a kill led by a team.
    dead.leadingContributor = {1, 0};
    return dead;
  }
  // Makes the bonus nano raise stat 319 by the given amount and leaves it as the character's only
  // effect. The nano's sections are replaced, so bonuses from earlier cases do not add up.
  void giveBonus(character& c, std::int32_t bonus) {
    ItemSection s;
    s.Type = 2;
    s.Functions = std::vector<ItemFunction>{gear::wear(319, bonus)};
    bonusNano.Sections = {s};
    activeNano n;
    n.program = bonusProgram;
    c.activeNanos = {n};
  }
  // The (stat, value) pairs of the progress stat messages (experience, level,
  // title, insured experience) about `about` that `id` received.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stats(std::uint32_t id, std::uint32_t about) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& p : received(id)) {
      if (typeOf(p) != statMessage || aboutOf(p) != about) continue;
      const std::uint32_t stat = bodyWord(p, 0);
      // In the values expected below, 52 carries the total experience, 54 the level, 37 the title
      // level and 236 the insured experience. The order of arrival is kept, so the tests also
      // check the sequence.
      if (stat == 52 || stat == 54 || stat == 37 || stat == 236) out.emplace_back(stat, bodyWord(p, 1));
    }
    return out;
  }
  std::vector<std::vector<std::uint8_t>> levelMessages(std::uint32_t id) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : received(id)) {
      if (typeOf(p) == levelChangeMessage) out.push_back(p);
    }
    return out;
  }
};

TEST_F(ProgressionTest, OnlyTheLeadingPlayerAloneInViewAndNearTheNPCsLevelEarns) {
  struct row {
    const char* name;
    std::function<void(character& killer, character& live, character& dead, worldClient& client)> arrange;
    std::optional<std::uint32_t> amount;  // none: no award
  };
  // The unchanged setup, killer at level 12 and victim at 10, earns 300. Each later row changes
  // one thing, so a missing award can be traced to that condition. A bonus is a percentage: 50
  // turns 300 into 450, and -100 or less leaves nothing to award.
  const std::vector<row> rows = {
      {"a killer two levels above", [](character&, character&, character&, worldClient&) {}, 300},
      {"three levels above", [](character& k, character&, character&, worldClient&) { k.level = 13; }, std::nullopt},
      {"a team leads",
       [](character&, character&, character& d, worldClient&) {
         d.leadingContributor = {0, 5};
       },
       std::nullopt},
      {"the leader has joined a team since",
       [](character& k, character&, character&, worldClient&) {
         k.team = std::make_shared<const playerTeam>(playerTeam{.id = 5, .members = {}});
       },
       std::nullopt},
      {"the killer's client does not see it",
       [](character&, character&, character&, worldClient& c) { c.npcs.clear(); }, std::nullopt},
      {"the killer's client is loading", [](character&, character&, character&, worldClient& c) { c.loading = true; },
       std::nullopt},
      {"another playfield", [](character& k, character&, character&, worldClient&) { k.playfield = 951; },
       std::nullopt},
      {"a dead killer", [](character& k, character&, character&, worldClient&) { k.health = 0; }, std::nullopt},
      {"already dead before", [](character&, character& l, character&, worldClient&) { l.health = 0; }, std::nullopt},
      {"a survivor", [](character&, character&, character& d, worldClient&) { d.health = 1; }, std::nullopt},
      {"a bonus of -100", [this](character& k, character&, character&, worldClient&) { giveBonus(k, -100); },
       std::nullopt},
      {"a bonus of -150", [this](character& k, character&, character&, worldClient&) { giveBonus(k, -150); },
       std::nullopt},
      {"a bonus of 50", [this](character& k, character&, character&, worldClient&) { giveBonus(k, 50); }, 450},
      {"a bonus of 33 rounds down", [this](character& k, character&, character&, worldClient&) { giveBonus(k, 33); },
       399},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each case starts with an empty zone, so characters and clients changed by the row before
    // cannot affect it.
    zone->characters.clear();
    zone->clients.clear();
    auto killer = addKiller(12, 0);
    auto npc = addVictim(10, 5);
    // The dead copy is taken before arrange runs, so a row can change the living NPC and the dead
    // one separately.
    character dead = killed(*npc);
    r.arrange(*killer, *npc, dead, *zone->clients.at(1));
    auto award = prepareKillReward(*zone, dead, now());
    // There are three outcomes: an error, a null award when nobody earns the kill, and a filled
    // award. Only the error fails this check.
    ASSERT_TRUE(award) << award.error();
    ASSERT_EQ(*award != nullptr, r.amount.has_value());
    if (!*award) continue;
    EXPECT_EQ((*award)->owner, 1u);
    EXPECT_EQ((*award)->amount, *r.amount);
    // The killer starts with 0 experience and gains less than the 1000 a level needs, so the new
    // experience equals the amount.
    EXPECT_EQ((*award)->experience, *r.amount);
    EXPECT_EQ((*award)->level, 12u);
    EXPECT_EQ((*award)->improvementPoints, 100u);
  }
}

TEST_F(ProgressionTest, LevelUpsPayThePointsOfEachNewLevelsTitleAndLevel200KeepsNothingOver) {
  struct row {
    std::uint16_t level;
    std::uint32_t experience, reward;
    std::uint16_t newLevel;
    std::uint32_t newExperience, points, amount;
  };
  // Reaching the need exactly is enough: 0 + 1000 gives level 14 with 0 left and 10 more points.
  // In the last row 900 + 1200 is 2100, but only 100 was missing to reach 200, so the amount is
  // 100, the other 1100 are dropped and the level pays 60 points.
  const std::vector<row> rows = {
      // 13 -> 14 (title 1: 10) -> 15 (title 2: 20).
      {13, 900, 1200, 15, 100, 130, 1200},
      {13, 0, 999, 13, 999, 100, 999},
      {13, 0, 1000, 14, 0, 110, 1000},
      // What is left over at 200 is dropped.
      {199, 900, 1200, 200, 0, 160, 100},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.level * 100000 + r.reward);
    zone->characters.clear();
    zone->clients.clear();
    addKiller(r.level, r.experience);
    auto npc = addVictim(r.level, 5);
    profile.Experience = r.reward;
    auto award = prepareKillReward(*zone, killed(*npc), now());
    ASSERT_TRUE(award && *award);
    EXPECT_EQ((*award)->level, r.newLevel);
    EXPECT_EQ((*award)->experience, r.newExperience);
    EXPECT_EQ((*award)->improvementPoints, r.points);
    EXPECT_EQ((*award)->amount, r.amount);
  }

  // Points beyond 32 bits fail the kill's write.
  zone->characters.clear();
  zone->clients.clear();
  auto killer = addKiller(13, 900);
  // 900 + 200 reaches level 14, which pays 10 points where only 5 still fit. The result has to be
  // an error, since wrapping around would leave the player with almost no points.
  killer->stats.ImprovementPoints = std::numeric_limits<std::uint32_t>::max() - 5;
  auto npc = addVictim(13, 5);
  profile.Experience = 200;
  auto award = prepareKillReward(*zone, killed(*npc), now());
  ASSERT_FALSE(award);
  EXPECT_EQ(award.error().message(), "player 1 IP exceeds uint32");
}

TEST_F(ProgressionTest, AKillThatRaisesTheLevelIsStoredWithTheKillAndShownToThoseAround) {
  auto killer = addKiller(14, 900);
  auto watcher = addPlayer(2, {99, 0, 100});
  // The second client must have player 1 in view to be sent that player's changes.
  zone->clients.at(2)->players.insert(1);
  // The row repeats the killer's values in memory, so the stored level, experience and points
  // checked below show what the kill wrote.
  ASSERT_FALSE(
      db->exec("INSERT INTO characters (id, name, level, experience, improvement_points) "
               "VALUES (1, 'P1', 14, 900, 100)"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  auto npc = addVictim(14, 3);
  ASSERT_FALSE(attack(1, prey));
  step(10s);
  ASSERT_EQ(npc->health, 0u);

  // The kill pays 300: 900 + 300 - 1000 leaves 200 at level 15, and the 100 points grow by 20
  // because level 15 belongs to title level 2.
  EXPECT_EQ(count("SELECT level FROM characters WHERE id=1"), 15);
  EXPECT_EQ(count("SELECT experience FROM characters WHERE id=1"), 200);
  EXPECT_EQ(count("SELECT improvement_points FROM characters WHERE id=1"), 120);
  EXPECT_EQ(killer->level, 15u);
  EXPECT_EQ(killer->experience, 200u);
  EXPECT_EQ(killer->stats.ImprovementPoints, 120u);
  // The saved copy has to follow the write, so that it matches what the database now holds.
  EXPECT_EQ(killer->savedProfile.Level, 15u);
  EXPECT_EQ(killer->savedProfile.Stats.ImprovementPoints, 120u);

  const auto levels = levelMessages(1);
  ASSERT_EQ(levels.size(), 1u);
  // Experience is sent as a total over all levels. Fourteen levels of 1000 plus 200 make 14200,
  // level 15 begins at 14000 and the next level at 15000. The last word is the 300 the kill paid.
  const std::vector<std::uint32_t> words{15, 120, 14200, 14000, 15000, 2, 2, 300};
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(bodyWord(levels[0], i), words[i]) << i;
  using pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // On a level-up the killer's total arrives in the level message, with no stat 52 beside it. The
  // insured experience rises to the start of the new level, 14000, and is not shown to the
  // watcher.
  EXPECT_EQ(stats(1, 1), (pairs{{236, 14000}, {54, 15}, {37, 2}}));
  EXPECT_TRUE(levelMessages(2).empty());
  EXPECT_EQ(stats(2, 1), (pairs{{54, 15}, {37, 2}}));
}

TEST_F(ProgressionTest, AnAwardWithinTheLevelSendsOnlyTheExperienceAndLevel200ClosesTheRange) {
  auto killer = addKiller(14, 900);
  addPlayer(2, {99, 0, 100});
  zone->clients.at(2)->players.insert(1);
  // An award holds the values the player ends up with, not increases: experience is the new 950,
  // and amount is the 50 gained to get there.
  experienceAward award;
  award.owner = 1;
  award.level = 14;
  award.experience = 950;
  award.improvementPoints = 100;
  award.amount = 50;
  combatOutbox outbox;
  applyExperienceAward(*zone, award, now(), outbox);
  sendCombatUpdates(*zone, outbox);
  using pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The total is 13 completed levels of 1000 plus 950. With no level gained, the watcher is sent
  // nothing.
  EXPECT_EQ(stats(1, 1), (pairs{{52, 13950}}));
  EXPECT_TRUE(levelMessages(1).empty());
  EXPECT_TRUE(received(2).empty());

  killer->level = 199;
  killer->insuredExperience = std::numeric_limits<std::uint32_t>::max();
  // The same award is reused as a step from 199 to 200, with no experience left over as the level
  // cap requires.
  award.level = 200;
  award.experience = 0;
  applyExperienceAward(*zone, award, now(), outbox);
  sendCombatUpdates(*zone, outbox);
  const auto levels = levelMessages(1);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(bodyWord(levels[0], 3), 199000u);
  // Level 200 begins after 199 levels of 1000. Both ends of the range carry that number, while at
  // level 15 above they were 1000 apart.
  EXPECT_EQ(bodyWord(levels[0], 4), 199000u) << "no next level at 200";
  EXPECT_EQ(bodyWord(levels[0], 5), 0u) << "199 and 200 share a title level";
  // The watcher gets the level alone, because the title level did not change.
  EXPECT_EQ(stats(2, 1), (pairs{{54, 200}}));
}

}  // namespace
}  // namespace qv
