// Stored missions read at start, their refusals, and the position check that
// lets a player stand in the private world of an active mission.
#include "missions/mission_load.hpp"

#include "gamedata/load.hpp"
#include "geometry/mission_layout.hpp"
#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct MissionLoadTest : worldTest {
  gameContent content;
  // The content tables keep pointers to these items, so they are members and live as long as the
  // content does.
  Item reward, rewardLow, rewardHigh, door;
  std::string layout;

  void SetUp() override {
    worldTest::SetUp();
    reward.Quality = 50;
    rewardLow.Quality = 10;
    rewardHigh.Quality = 100;
    // The first header word 51016 sets this item apart from the rewards, which leave theirs at the
    // default.
    door.HeaderWords = {51016, 0, 0, 0};
    content.ItemsByID = {{300, &reward}, {301, &rewardLow}, {302, &rewardHigh}, {400, &door}};
    // The family adds qualities 10 and 100 to the item's own 50. A reward of quality 60 loads and
    // one of 101 is refused.
    content.ItemFamilies[300] = {301, 302};
    content.ExperienceTable.assign(199, 1450);
    content.Playfields[705] = Playfield{};
    missionLayout l{.library = 331,
                    .width = 4,
                    .depth = 6,
                    .floorHeight = 10,
                    .reserved = {100, 100, 100},
                    .rooms = {{0, 0, 1, 3, 2}, {37, 0, 1, 1, 0}}};
    // The layout is encoded by the same type that describes it, so the stored bytes are a valid
    // layout and the bad ones have to be written by hand.
    auto b = l.blob();
    ASSERT_TRUE(b) << b.error();
    layout = *b;
    // The missions inserted below belong to owner 1, so this character and player are stored
    // first.
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (1, 'Owner')"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  }
  // The world id follows from the mission id as 65535 + id: mission 1 gets 65536 and mission 2
  // gets 65537.
  void addMission(std::uint32_t id, std::uint32_t rewardItem, std::uint32_t rewardQuality, const std::string& bytes) {
    const blob layoutBytes(bytes.begin(), bytes.end());
    ASSERT_FALSE(db->exec(
        "INSERT INTO missions (id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2, "
        "dimension_3, dimension_4, dimension_5, originator, description, playfield, entrance, position_x, "
        "position_y, position_z, objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout) "
        "VALUES (?, 1, 56, 7, 2, 1, -2, 3, 4, 5, 6, 1, 'Fetch', 705, 9, 1.5, 2, 3, 0, 100, ?, ?, ?, ?, ?)",
        id, rewardItem, rewardQuality, wallTime(std::chrono::seconds(1'900'000'000)), 65535 + id, layoutBytes));
  }
  // A user that passes the check as it is, so a refusal comes from the playfield given or from the
  // field a test changes afterwards.
  userData form(std::uint32_t playfield) {
    userData u;
    u.ID = 1;
    u.Name = "Owner";
    u.Playfield = playfield;
    u.Position = {10, 0, 10};
    u.Rotation = {0, 0, 0, 1};
    u.Level = 1;
    return u;
  }
};

TEST_F(MissionLoadTest, MissionsLoadInIdOrderWithTheirDoors) {
  // Mission 2 goes in before mission 1, so a load in order of insertion would fail the test.
  addMission(2, 300, 60, layout);
  addMission(1, 0, 0, layout);
  ASSERT_FALSE(db->exec("INSERT INTO mission_doors (mission_id, passage, template) VALUES (2, 0, 400), (2, 1, 400)"));
  auto missions = readMissions(*db, content);
  ASSERT_TRUE(missions) << missions.error();
  ASSERT_EQ(missions->size(), 2u);
  const acceptedMission& m = *(*missions)[1];
  EXPECT_EQ((*missions)[0]->id, 1u);
  EXPECT_EQ(m.id, 2u);
  EXPECT_EQ(m.owner, 1u);
  // The dimensions are signed bytes; the -2 shows that the sign survives storage.
  EXPECT_EQ(m.offer.dimensions, (std::array<std::int8_t, 6>{1, -2, 3, 4, 5, 6}));
  EXPECT_EQ(m.offer.definition.Description, "Fetch");
  EXPECT_EQ(m.offer.definition.RewardQuality, 60u);
  EXPECT_EQ(m.world, 65537u);
  EXPECT_EQ(m.expiresAt, wallTime(std::chrono::seconds(1'900'000'000)));
  ASSERT_EQ(m.doors.size(), 2u);
  EXPECT_EQ(m.doors[1].passage, 1u);
  EXPECT_EQ(m.doors[1].templateID, 400u);
}

TEST_F(MissionLoadTest, AStoredMissionThatCannotBeRebuiltStopsTheLoad) {
  struct refusal {
    std::uint32_t rewardItem, rewardQuality;
    bool badLayout;
    std::string door;
    std::string message;
  };
  // In order: a quality above the family's 100, a quality without an item, an unknown item, a
  // layout of two bytes, and a door whose template is the reward item 300.
  const std::vector<refusal> cases = {
      {300, 101, false, "", "mission 1 has unsupported item reward"},
      {0, 5, false, "", "mission 1 has unsupported item reward"},
      {999, 10, false, "", "mission 1 has unsupported item reward"},
      {0, 0, true, "", "mission 1 layout: "},
      {0, 0, false, "(1, 0, 300)", "invalid saved mission door "},
  };
  for (const auto& c : cases) {
    // Each case stores its mission under id 1, so the one before has to go first.
    ASSERT_FALSE(db->exec("DELETE FROM missions"));
    // The explicit length 2 makes the string hold exactly those two bytes.
    addMission(1, c.rewardItem, c.rewardQuality, c.badLayout ? std::string("\x01\x02", 2) : layout);
    if (!c.door.empty()) {
      ASSERT_FALSE(db->exec("INSERT INTO mission_doors (mission_id, passage, template) VALUES " + c.door));
    }
    auto missions = readMissions(*db, content);
    ASSERT_FALSE(missions) << c.message;
    // Just the start is compared, as the layout and door messages go on with details after the
    // prefix.
    EXPECT_TRUE(missions.error().message().starts_with(c.message)) << missions.error().message();
  }
}

TEST_F(MissionLoadTest, APrivateWorldPlayfieldNeedsItsActiveMission) {
  addMission(1, 0, 0, layout);
  auto missions = readMissions(*db, content);
  ASSERT_TRUE(missions);
  EXPECT_FALSE(validateUser(form(705), content, *missions));
  // World 65536 belongs to the stored mission 1, so standing in it is accepted.
  EXPECT_FALSE(validateUser(form(65536), content, *missions));
  // World 65537 would be that of mission 2, which is not stored, so the neighbouring number is
  // refused.
  EXPECT_EQ(validateUser(form(65537), content, *missions).message(), "playfield has no active mission assignment");
  userData nameless = form(65536);
  // A single space is within the length limit and is still refused. The playfield is a valid one,
  // so the name is the one thing wrong.
  nameless.Name = " ";
  EXPECT_EQ(validateUser(nameless, content, *missions).message(), "name must contain 1-254 bytes without a NUL");
}

}  // namespace
}  // namespace qv
