#include "support/source_root.hpp"
#include "stats/stats.hpp"

#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace qv {
namespace {

// Content tables of a small world: breeds 1 to 4 and profession 1 without
// per-level resources, so the maxima below follow from the breed constants.
statContent testTables() {
  statContent t;
  t.breedBase[1] = {6, 6, 6, 6, 6, 6};
  t.breedBase[2] = {3, 3, 10, 3, 3, 3};
  t.breedBase[3] = {3, 4, 3, 12, 6, 10};
  t.breedBase[4] = {9, 3, 8, 3, 3, 3};
  t.professions[1] = {};
  t.professions[2].health = {2, 4, 6, 8, 10, 12};
  return t;
}

class StatsTest : public ::testing::Test {
 protected:
  const statContent t = testTables();
};

TEST_F(StatsTest, TrainingListHasEveryStatOnceInStorageOrder) {
  characterStats s;
  auto list = trainingStats(s);
  ASSERT_EQ(list.size(), 75u);
  EXPECT_EQ(list.front().stat, 16u);
  EXPECT_EQ(list.front().value, &s.Abilities.Strength);
  EXPECT_EQ(list.back().stat, 140u);
  EXPECT_EQ(list.back().value, &s.Navigation.MapNavigation);
  std::set<std::uint32_t> ids;
  std::set<std::uint16_t*> fields;
  for (auto t : list) {
    ids.insert(t.stat);
    fields.insert(t.value);
  }
  EXPECT_EQ(ids.size(), 75u);
  EXPECT_EQ(fields.size(), 75u);
  // The 69 skills are exactly the ids 100 to 168.
  for (std::uint32_t id = 100; id <= 168; ++id) EXPECT_TRUE(ids.contains(id)) << id;

  s.ImprovementPoints = 7;
  s.Ranged.SubmachineGun = 9;
  auto native = nativeStats(s);
  ASSERT_EQ(native.size(), 76u);
  EXPECT_EQ(native.front(), (std::pair<std::uint32_t, std::uint32_t>{53, 7}));
  EXPECT_EQ(trainedValue(s, 114), 9);
  EXPECT_EQ(trainedValue(s, 53), std::nullopt);
}

TEST_F(StatsTest, DefaultsAndBaseStats) {
  characterStats d = defaultCharacterStats(t, 2);
  EXPECT_EQ(d.ImprovementPoints, 1500u);
  EXPECT_EQ(d.Abilities.Stamina, 10);
  EXPECT_EQ(d.Body.BodyDevelopment, 5);
  EXPECT_EQ(d.Navigation.MapNavigation, 5);
  // A breed the table lacks gets no abilities.
  EXPECT_EQ(defaultCharacterStats(t, 6).Abilities, characterAbilitiesStats{});

  // The same answers from tables built by hand (defaults made on each call)
  // and from tables with the defaults made once per breed.
  statContent filled = t;
  fillBreedDefaults(filled);
  ASSERT_EQ(filled.breedDefaults.size(), 8u);
  const statContent* const both[] = {&t, &filled};
  for (const statContent* tables : both) {
    SCOPED_TRACE(tables == &t ? "made per call" : "made once");
    // Empty stats read as the breed's defaults; breeds without a row as breed 1.
    struct {
      std::uint16_t breed;
      std::uint16_t expectBreed;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {0, 1}, {5, 1}, {6, 1}, {7, 1}};
    for (auto c : cases) {
      // Bits outside the breed's change nothing.
      const auto appearance = static_cast<std::uint16_t>((c.breed << 4) | 0xFF8F);
      EXPECT_EQ(baseStats(*tables, characterStats{}, appearance), defaultCharacterStats(t, c.expectBreed))
          << "breed " << c.breed;
    }
    // Any stat set keeps the stats as they are.
    characterStats own;
    own.Melee.Parry = 1;
    EXPECT_EQ(baseStats(*tables, own, 1 << 4), own);

    // An NPC's combat profile overrides the skills it names, in its copy only.
    std::map<std::uint32_t, std::int32_t> skills{{155, 320}, {53, 9}};
    characterStats npc = baseStats(*tables, characterStats{}, 0, &skills);
    EXPECT_EQ(npc.Speed.EvadeClose, 320);
    EXPECT_EQ(npc.Speed.DodgeRanged, 5);
    EXPECT_EQ(npc.ImprovementPoints, 1500u);
    EXPECT_EQ(baseStats(*tables, characterStats{}, 0), defaultCharacterStats(t, 1));
  }
}

// Any one value set, the improvement points or a single trained stat, makes
// the stats not empty.
TEST_F(StatsTest, StatsAreZeroUntilAnyValueIsSet) {
  EXPECT_TRUE(statsAreZero(characterStats{}));
  characterStats points;
  points.ImprovementPoints = 1u << 20;
  EXPECT_FALSE(statsAreZero(points));
  for (std::size_t i = 0; i < trainedStatCount; ++i) {
    characterStats one;
    *trainingStats(one)[i].value = 0x8000;
    EXPECT_FALSE(statsAreZero(one)) << "stat " << trainingStats(one)[i].stat;
  }
}

TEST_F(StatsTest, TitleLevels) {
  std::pair<std::uint16_t, std::uint32_t> cases[] = {{1, 1},   {14, 1},  {15, 2},  {49, 2},  {50, 3},
                                                     {100, 4}, {150, 5}, {189, 5}, {190, 6}, {200, 6}};
  for (auto [level, title] : cases) EXPECT_EQ(titleLevel(level), title) << level;
}

TEST_F(StatsTest, AbilitiesAndSkillsUseSinglePrecisionFactors) {
  statSubject s;
  s.stats = defaultCharacterStats(t, 1);
  s.stats.Abilities.Strength = 100;
  s.resurrectionShock = 5000;
  EXPECT_EQ(effectiveAbility(s, 16), 51);  // loses 49, not 50

  statSubject k;
  k.stats = defaultCharacterStats(t, 1);
  k.stats.Abilities.Stamina = 4;  // 100 % of 4 = 400: adds 0
  EXPECT_EQ(effectiveSkill(k, 152, 5, {0, 0, 100, 0, 0, 0}), 5);
  k.stats.Abilities.Stamina = 8;  // 800: adds 1
  EXPECT_EQ(effectiveSkill(k, 152, 5, {0, 0, 100, 0, 0, 0}), 6);
  k.stats.Abilities.Stamina = 4;
  k.stats.Abilities.Agility = 4;  // 404 adds 1
  EXPECT_EQ(effectiveSkill(k, 152, 5, {0, 1, 100, 0, 0, 0}), 6);

  // Bonuses of items and nanos add to abilities and skills.
  k.itemBonus = [](std::uint32_t stat) { return stat == 18 ? 400 : 0; };
  k.nanoBonus = [](std::uint32_t stat) { return stat == 152 ? 3 : 0; };
  EXPECT_EQ(effectiveAbility(k, 18), 404);
  // 40400 × single-precision 0.01 is just below 404, so 100 is added, not 101.
  EXPECT_EQ(effectiveSkill(k, 152, 5, {0, 0, 100, 0, 0, 0}), 5 + 100 + 3);
}

TEST_F(StatsTest, Maxima) {
  statSubject p;
  p.appearance = 1 << 4;
  p.level = 1;
  p.profession = 1;
  p.stats = defaultCharacterStats(t, 1);
  // 10 + 1 × (6 + 0) + 3 × (5 + trunc(0.25 × 0.01 × 600))
  EXPECT_EQ(maximumHealth(t, p), 34u);
  // Profession 0 reads as profession 1.
  p.profession = 0;
  EXPECT_EQ(maximumHealth(t, p), 34u);
  // Profession resources by title level; item and nano bonuses of stat 1.
  p.profession = 2;
  p.level = 15;  // title 2
  p.equipmentBonus = [](std::uint32_t stat) { return stat == 1 ? 7 : 0; };
  p.nanoBonus = [](std::uint32_t stat) { return stat == 1 ? 2 : 0; };
  EXPECT_EQ(maximumHealth(t, p), 10u + 15u * (6 + 4) + 3u * 6 + 7 + 2);
  // Nano: 10 + 1 × 4 + 3 × (5 + trunc(0.25 × 0.01 × (10 × 6 × 3 + 70 × 6)))
  statSubject n;
  n.appearance = 1 << 4;
  n.level = 1;
  n.profession = 1;
  n.stats = defaultCharacterStats(t, 1);
  EXPECT_EQ(maximumNano(t, n), 10u + 4u + 3u * (5 + 1));
  n.itemBonus = [](std::uint32_t stat) { return stat == 221 ? 30 : 0; };
  EXPECT_EQ(maximumNano(t, n), 10u + 4u + 3u * (5 + 1) + 30u);

  statSubject npc;
  npc.npc = true;
  EXPECT_EQ(maximumHealth(t, npc), 100u);
  npc.profileHealth = 2500;
  EXPECT_EQ(maximumHealth(t, npc), 2500u);
  statSubject pet;
  pet.petProgram = 1234;
  EXPECT_EQ(maximumNano(t, pet), 25u);
  pet.petProgram = 43325;
  EXPECT_EQ(maximumNano(t, pet), 0u);
}

// The tables of the shipped game content.
TEST(StatContent, ComesFromTheGameContent) {
  const auto dir = qv::test::sourceRoot() / "server" / "gamedata";
  auto tree = embeddedFS::fromDirectory(dir.string());
  ASSERT_TRUE(tree) << tree.error().message();
  gameContent content;
  ASSERT_FALSE(loadGameContent(*tree, content));
  const statContent t = statContentOf(content);
  const auto& breeds = content.IPTraining.Breeds;
  ASSERT_TRUE(breeds.contains(2));
  EXPECT_EQ(defaultCharacterStats(t, 2).Abilities.Agility, breeds.at(2).Base[1]);
  EXPECT_EQ(breedBaseAbilities(t, 2), breeds.at(2).Base);
  // The defaults made once per breed are the ones made on each call.
  statContent perCall = t;
  perCall.breedDefaults.clear();
  for (std::uint16_t breed = 0; breed < 8; ++breed) {
    const auto appearance = static_cast<std::uint16_t>(breed << 4);
    EXPECT_EQ(baseStats(t, characterStats{}, appearance), baseStats(perCall, characterStats{}, appearance))
        << "breed " << breed;
  }
  ASSERT_TRUE(content.ProfessionResources.contains(3));
  EXPECT_EQ(professionResources(t, 3)->health, content.ProfessionResources.at(3).Health);
  EXPECT_FALSE(professionResources(t, 999));
  EXPECT_EQ(skillWeights(t, 99999), (std::array<std::int32_t, 6>{}));
}

}  // namespace
}  // namespace qv
