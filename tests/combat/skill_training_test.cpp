// Improvement-point training on one zone: the caps of abilities and skills,
// a snapshot trained as a whole (its cost, stored, answered to those who see
// the player), and the snapshots refused whole and answered with the
// server's values.
#include "combat/handlers.hpp"
#include "combat/skill_training.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::uint32_t trainee = 1;
constexpr std::uint32_t trainingMessage = 0x3E205660;
constexpr std::uint32_t cheapSkill = 101;     // factor 20, no ability weights
constexpr std::uint32_t weightedSkill = 102;  // factor 20, all Psychic

struct SkillTrainingTest : fightTest {
  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
  std::size_t seen = 0;

  void SetUp() override {
    fightTest::SetUp();
    IPTrainingData& table = content.IPTraining;
    table.TitleLevels = {1, 15, 50, 100, 150, 190};
    table.Breeds[1] = BreedTraining{
        .Base = {6, 6, 6, 6, 6, 6}, .Maximum = {472, 480, 480, 480, 480, 480}, .Cost = {2, 2, 2, 2, 2, 2}};
    table.Professions[1] = {{cheapSkill, 20}, {weightedSkill, 20}};
    table.Limits[1] = SkillLimit{.Titles = {60, 200, 360, 490, 550, 600}, .PerLevel = 5};
    table.Limits[2] = SkillLimit{.Titles = {55, 180, 330, 450, 500, 540}, .PerLevel = 4};
    table.Weights[weightedSkill] = {0, 0, 0, 0, 0, 100};
    player = addPlayer(trainee);
    player->profession = 1;
    player->level = 10;
    player->stats = baseStats(*zone->statTables, *player);
    player->stats.ImprovementPoints = 100;
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health) VALUES (1, 'P1', 100)"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
    player->savedProfile.ID = trainee;
    client = zone->clients.at(trainee);
  }
  // The player's values as a snapshot, with `changed` applied, in table
  // order or reversed.
  std::vector<std::uint8_t> snapshot(std::map<std::uint32_t, std::uint32_t> changed, bool reversed = false) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    characterStats stats = player->stats;
    for (const trainedStat& s : trainingStats(stats))
      entries.emplace_back(s.stat, changed.contains(s.stat) ? changed[s.stat] : *s.value);
    if (reversed) std::ranges::reverse(entries);
    std::vector<std::uint8_t> m(620);
    putU32(m, 0, trainingMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, trainee);
    putU32(m, 16, 75);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      putU32(m, 20 + 8 * k, entries[k].first);
      putU32(m, 24 + 8 * k, entries[k].second);
    }
    return m;
  }
  std::uint32_t trained(std::uint32_t stat) { return *trainedValue(player->stats, stat); }
  // The answer since the last call: the listed value of `stat` and the
  // improvement points sent.
  std::pair<std::uint32_t, std::uint32_t> answer(std::uint32_t stat) {
    const auto all = received(trainee);
    std::pair<std::uint32_t, std::uint32_t> out{0, 0};
    for (std::size_t i = seen; i < all.size(); ++i) {
      const auto& p = all[i];
      if (typeOf(p) == trainingMessage) {
        for (std::size_t k = 0; k < 75; ++k)
          if (getU32(p, 36 + 4 + 8 * k) == stat) out.first = getU32(p, 36 + 8 + 8 * k);
      }
      if (typeOf(p) == characterStatMessage && getU32(p, 36) == 53) out.second = getU32(p, 40);
    }
    seen = all.size();
    return out;
  }
};

TEST_F(SkillTrainingTest, CapsFollowBreedLevelTitleAndAbilities) {
  struct row {
    const char* name;
    std::uint16_t level;
    std::uint32_t stat;
    std::uint32_t cap;
  };
  const std::vector<row> rows{
      {"an ability at level 10", 10, 16, 36},
      {"a skill of row 2 at level 10", 10, cheapSkill, 45},
      {"level 14 is still title level 1", 14, cheapSkill, 55},
      {"a skill of row 2 at level 20", 20, cheapSkill, 79},
      {"a skill the profession lacks reads row 0", 10, 103, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    character c = *player;
    c.level = r.level;
    EXPECT_EQ(trainingMaximum(*zone, c, r.stat), r.cap);
  }
  // All Psychic: the ability cap is 8/400 of it, truncated.
  character c = *player;
  const auto psychic = effectiveAbility(*zone->statTables, c, 21);
  EXPECT_EQ(trainingMaximum(*zone, c, weightedSkill),
            std::min<std::uint32_t>(45, static_cast<std::uint32_t>(psychic * 100 * 0.009999999776482582 * 0.25 * 8.0)));
}

TEST_F(SkillTrainingTest, ASnapshotIsTrainedWholeStoredAndAnsweredOrRefusedWhole) {
  const std::uint32_t from = trained(cheapSkill);
  ASSERT_LT(from + 2, 45u);
  EXPECT_EQ(handleSkillTraining(*zone, client, std::vector<std::uint8_t>(616)).message(),
            "invalid skill training snapshot length");

  // Refused whole: lowered, above 65535, above the cap, listed twice, too dear.
  auto twice = snapshot({{cheapSkill, from + 1}});
  putU32(twice, 20 + 8 * 1, 16);  // the second entry names the first's stat again
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refused{
      {"lowered", snapshot({{cheapSkill, from + 2}, {16, trained(16) - 1}})},
      {"above 65535", snapshot({{cheapSkill, 65536}})},
      {"above the cap", snapshot({{cheapSkill, 46}})},
      {"listed twice", twice},
      {"too dear", snapshot({{cheapSkill, 44}})},
  };
  for (const auto& [name, m] : refused) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(handleSkillTraining(*zone, client, m));
    EXPECT_EQ(answer(cheapSkill), (std::pair<std::uint32_t, std::uint32_t>{from, 100}));
    EXPECT_EQ(trained(cheapSkill), from);
  }

  // Two points of a factor-20 skill from `from`: 20 × from + 20 × (from + 1) tenths, rounded up.
  const std::uint32_t cost = (20 * from + 20 * (from + 1) + 9) / 10;
  ASSERT_FALSE(handleSkillTraining(*zone, client, snapshot({{cheapSkill, from + 2}}, true)));
  EXPECT_EQ(trained(cheapSkill), from + 2);
  EXPECT_EQ(player->stats.ImprovementPoints, 100 - cost);
  EXPECT_EQ(answer(cheapSkill), (std::pair<std::uint32_t, std::uint32_t>{from + 2, 100 - cost}));
  EXPECT_EQ(count("SELECT improvement_points FROM characters WHERE id=1"), static_cast<int>(100 - cost));
}

}  // namespace
}  // namespace qv
