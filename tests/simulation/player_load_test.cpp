// The start-up read of the players: the world row, every stored player with
// its first position save on the 20 s grid, the refusals that stop the start,
// and the order of the steps other subsystems add.
#include "simulation/player_load.hpp"

#include "missions/accepted_mission.hpp"
#include "world/npc_population.hpp"
#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs the start-up loaders on a single zone and reads the result from that zone's fields. Tests
// write world, character and player rows first, call loadWorldClock, loadPlayers or loadUsers, and
// then compare counters, characters and messages. Steps owned by other subsystems are passed in as
// callbacks, which the tests use to record the order of calls or to force a failure. SetUp
// supplies the small set of content that the stored players are checked against.
struct PlayerLoadTest : zoneTest {
  void SetUp() override {
    zoneTest::SetUp();
    // Levels run from 1 to 200, so there are 199 steps between them, each needing 1450 here. An
    // experience of 1450 is thus already too much, while 0 passes.
    content.ExperienceTable.assign(199, 1450);
    content.Playfields[705] = Playfield{};
    content.Insurance.Scanners[3221226033] = InsuranceScanner{};
  }
  // The extra columns and values are spliced in after the name, so each must begin with a comma
  // and both must list the same number of entries. For example ", level" with ", 201" gives (id,
  // name, level) VALUES (?, ?, 201). Columns not named keep their schema defaults.
  void addPlayer(std::uint32_t id, const std::string& columns = "", const std::string& values = "") {
    const std::string sql = "INSERT INTO characters (id, name" + columns + ") VALUES (?, ?" + values + ")";
    ASSERT_FALSE(db->exec(sql, id, "Player " + std::to_string(id)));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
  }
};

TEST_F(PlayerLoadTest, TheWorldRowGivesTheClockAndIdentitiesAndABadStartTextFailsAfterThem) {
  ASSERT_FALSE(
      db->exec("UPDATE world SET last_item_id=5, last_character_id=6, last_npc_id=1000007, "
               "game_seconds=123.5, clock_started='2026-12-13T18:53:06.25Z' WHERE id=1"));
  ASSERT_FALSE(loadWorldClock(*zone));
  EXPECT_EQ(zone->nextItem, 5u);
  EXPECT_EQ(zone->nextCharacter, 6u);
  EXPECT_EQ(zone->nextNPC, 1000007u);
  EXPECT_EQ(zone->gameSeconds, 123.5);
  // 1797187986 is 18:53:06 UTC on that day in Unix seconds, and the .25 of the text becomes the
  // 250 ms.
  EXPECT_EQ(zone->clockStarted, wallTime(std::chrono::seconds(1797187986)) + 250ms);

  // The item counter changes together with the bad text, so the 8 found below can only come from
  // this second, failing read.
  ASSERT_FALSE(db->exec("UPDATE world SET last_item_id=8, clock_started='yesterday' WHERE id=1"));
  error err = loadWorldClock(*zone);
  EXPECT_EQ(err.message(), "invalid RFC 3339 time \"yesterday\"");
  EXPECT_EQ(zone->nextItem, 8u) << "read before the time failed";
  // A failed parse clears the earlier start time instead of leaving the old one in place.
  EXPECT_EQ(zone->clockStarted, wallTime{});

  ASSERT_FALSE(db->exec("DELETE FROM world"));
  EXPECT_TRUE(is(loadWorldClock(*zone), noRows()));
}

TEST_F(PlayerLoadTest, FirstSavesFollowTheIdsOnTheTwentySecondGrid) {
  for (std::uint32_t id : {20, 40, 21, 22}) addPlayer(id);
  ASSERT_FALSE(db->exec("UPDATE players SET connected_seconds = 7777 WHERE id = 21"));
  // The exact comparisons below need the fixture's clock to give the load this same instant.
  const wallTime loaded = now();
  ASSERT_FALSE(loadPlayers(*zone, {}));

  ASSERT_EQ(zone->characters.size(), 4u);
  EXPECT_EQ(zone->characters.at(20)->nextPositionSave, loaded);
  EXPECT_EQ(zone->characters.at(40)->nextPositionSave, loaded);
  // The offset is the id modulo 20 in seconds: 20 and 40 give 0, 21 gives 1 and 22 gives 2, which
  // spreads the saves of neighbouring ids.
  EXPECT_EQ(zone->characters.at(21)->nextPositionSave, loaded + 1s);
  EXPECT_EQ(zone->characters.at(22)->nextPositionSave, loaded + 2s);
  // The character counter stands at the highest loaded id, although 40 was not the last one
  // inserted.
  EXPECT_EQ(zone->nextCharacter, 40u);
  const character& c = *zone->characters.at(21);
  EXPECT_EQ(c.connectedSeconds, 7777);
  // The stored total fills both the running value and the saved one, so a freshly loaded player
  // shows no unsaved time.
  EXPECT_EQ(c.savedConnectedSeconds, 7777);
  EXPECT_EQ(c.savedProfile.ID, 21u) << "stored before";
  EXPECT_EQ(c.name, "Player 21");
  EXPECT_FALSE(c.npc);
}

TEST_F(PlayerLoadTest, AnInconsistentPlayerStopsTheLoadWithItsId) {
  struct refusal {
    std::string columns, values, message;
  };
  const std::vector<refusal> cases = {
      {", resurrection_terminal", ", 9", "player 5: unknown resurrection terminal"},
      {", playfield", ", 70000", "player 5: playfield has no playable client assets"},
      {", level", ", 201", "player 5: level must be between 1 and 200"},
      {", experience", ", 1450", "player 5: experience must be below the current level's requirement"},
  };
  // Each round removes the previous player from the database and from the zone, so that a refusal
  // can come only from the one column its case sets.
  for (const auto& c : cases) {
    ASSERT_FALSE(db->exec("DELETE FROM players"));
    ASSERT_FALSE(db->exec("DELETE FROM characters"));
    zone->characters.clear();
    addPlayer(5, c.columns, c.values);
    EXPECT_EQ(loadPlayers(*zone, {}).message(), c.message) << c.columns;
  }
  // A known terminal and the form's own validation step.
  ASSERT_FALSE(db->exec("UPDATE characters SET experience = 0, resurrection_terminal = 3221226033"));
  std::vector<std::uint32_t> validated;
  userLoadSteps steps;
  steps.validateUser = [&](server&, const userData& u) {
    validated.push_back(u.ID);
    return error();
  };
  EXPECT_FALSE(loadPlayers(*zone, steps));
  EXPECT_EQ(validated, (std::vector<std::uint32_t>{5}));
}

TEST_F(PlayerLoadTest, TheStepsRunInTheirOrderAndMissionsJoinTheirOwners) {
  // Only player 1 has nano reserved, which is why the expected order holds a refund for 1 and none
  // for 2.
  addPlayer(1, ", nano_reserved", ", 4");
  addPlayer(2);
  std::vector<std::string> ran;
  auto open = std::make_shared<acceptedMission>();
  open->id = 10;
  open->owner = 1;
  // A copy of the open mission with the same owner, so the completed flag is what keeps it off
  // that owner's list.
  auto done = std::make_shared<acceptedMission>(*open);
  done->id = 11;
  done->completed = true;
  userLoadSteps steps;
  steps.loadMissions = [&](server& s) {
    ran.push_back("missions");
    // The step only fills the zone's common list; the load itself then hands the open missions to
    // their owners.
    s.missionExpiry = {open, done};
    return error();
  };
  steps.validateUser = [&](server&, const userData& u) {
    ran.push_back("validate " + std::to_string(u.ID));
    return error();
  };
  steps.restoreActiveNanos = [&](server&, std::string_view condition) {
    ran.push_back("nanos " + std::string(condition));
    return error();
  };
  steps.loadItems = [&](server&) {
    ran.push_back("items");
    return error();
  };
  steps.expireMissions = [&](server&, wallTime) {
    ran.push_back("expire");
    return error();
  };
  steps.refundNanoReservation = [&](server&, character& c) {
    ran.push_back("refund " + std::to_string(c.id));
    return error();
  };
  steps.loadSkillLocks = [&](server&) {
    ran.push_back("locks");
    return error();
  };
  steps.loadTeams = [&](server&) {
    ran.push_back("teams");
    return error();
  };
  ASSERT_FALSE(loadUsers(*zone, steps));
  // Missions come before the players are validated, and the refund follows items and expiry.
  // Validation runs once per player in id order, while the nanos are restored by one call whose
  // condition covers all players.
  EXPECT_EQ(ran, (std::vector<std::string>{"missions", "validate 1", "validate 2",
                                           "nanos character_id IN (SELECT id FROM players)", "items", "expire",
                                           "refund 1", "locks", "teams"}));
  const auto& missions = zone->characters.at(1)->missions;
  ASSERT_EQ(missions.size(), 1u) << "a completed mission stays off the owner's list";
  EXPECT_EQ(missions[0], open);

  // A dormant population expires nothing; the first failing step ends the load.
  for (auto& [id, c] : zone->characters) c->missions.clear();
  zone->characters.clear();
  // An empty population table is enough to make the load skip the expiry step that ran above.
  zone->populations = std::make_shared<npcPopulationTable>();
  ran.clear();
  // This replacement records nothing and fails just before the teams step, so the absence of
  // "teams" below shows that the load ended there.
  steps.loadSkillLocks = [&](server&) { return error("locks failed"); };
  EXPECT_EQ(loadUsers(*zone, steps).message(), "locks failed");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "expire"), 0);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "teams"), 0);
}

}  // namespace
}  // namespace qv
