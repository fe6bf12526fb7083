// A player's deletion plan against a real world database: what it gathers
// (pets, mission NPCs, items in backpacks within backpacks, keys held by
// others, corpse loot) and the one transaction that removes it, which leaves
// nothing behind or, on any failure, changes nothing.
#include "database/player_deletion.hpp"
#include "database/player_ids.hpp"

#include "world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

class PlayerDeletionTest : public worldTest {
 protected:
  void SetUp() override {
    worldTest::SetUp();
    if (HasFatalFailure()) return;
    const char* seed[] = {
        // Player 7 is deleted; player 8 stands in 7's mission world (70000).
        "INSERT INTO characters (id, name, playfield, browser_token_hash) VALUES (7, 'Ossel', 100, 'cafe')",
        "INSERT INTO characters (id, name, playfield) VALUES (8, 'Brin', 70000)",
        "INSERT INTO players (id) VALUES (7), (8)",
        "INSERT INTO missions (id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2,"
        " dimension_3, dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y,"
        " position_z, objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout)"
        " VALUES (500, 7, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, '', 100, 1, 0, 0, 0, 0, 0, 0, 0, '2030-01-01 00:00:00+00:00',"
        " 70000, x'00')",
        // 1000001 guards the mission world, 1000002 is 7's pet, 1000003 an NPC elsewhere.
        "INSERT INTO characters (id, playfield) VALUES (1000001, 70000), (1000002, 100), (1000003, 100)",
        "INSERT INTO npcs (id, definition, present, respawn_at, leading_contributor, leading_team, idle_roaming,"
        " home_x, home_y, home_z, destination_x, destination_y, destination_z, next_move, moving, returning_home,"
        " has_corpse, looter, loot_team, credits, expires_at) SELECT column1, '', 1, '', 7, 0, 0, 0, 0, 0, 0, 0, 0,"
        " '', 0, 0, 1, 7, 0, 0, '' FROM (VALUES (1000001), (1000002), (1000003))",
        "INSERT INTO pets (npc_id, owner_id, program_id, expires_at) VALUES (1000002, 7, 1, '')",
        "INSERT INTO npc_damage_contributors (npc_id, player_id, team_id, damage) VALUES (1000003, 7, 0, 40),"
        " (1000003, 8, 0, 10)",
        "INSERT INTO items (id, type, template, quality, count) SELECT column1, 0, 1, 1, 1 FROM"
        " (VALUES (101), (102), (103), (104), (105), (106), (107), (108), (109), (110), (111))",
        // 101 carried, 102 banked, 103 a backpack holding 104, a backpack holding 105.
        "INSERT INTO item_locations (item_id, player_id, slot) VALUES (101, 7, 64), (103, 7, 65)",
        "INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (102, 7, 0)",
        "INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (104, 103, 0), (105, 104, 0)",
        // 106 is a key of 7's mission that player 8 carries; 110 is 8's own.
        "INSERT INTO item_locations (item_id, player_id, slot) VALUES (106, 8, 64), (110, 8, 65)",
        "INSERT INTO mission_keys (item_id, mission_id) VALUES (106, 500)",
        // 107 on the pet's corpse, 108 lies in the mission world, 109 on the guard's corpse,
        // 111 on the corpse of an NPC that stays.
        "INSERT INTO item_locations (item_id, corpse_id, slot) VALUES (107, 1000002, 0), (109, 1000001, 0),"
        " (111, 1000003, 0)",
        "INSERT INTO item_locations (item_id, mission_id, slot) VALUES (108, 500, 0)",
        "INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, "
        "message)"
        " VALUES (7, '', 'tell', 7, '', 8, '', 0, 'a'), (8, '', 'tell', 8, '', 7, '', 0, 'b'),"
        " (8, '', 'tell', 8, '', 9, '', 0, 'kept')",
        "INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns)"
        " VALUES (8, 300, 7, 1, 0, 0), (8, 157490, 8, 1, 0, 0), (8, 301, 8, 1, 0, 0), (1000003, 302, 1000002, 1, 0, 0)",
        "INSERT INTO npc_populations (playfield) VALUES (70000), (100)",
    };
    for (const char* sql : seed) ASSERT_FALSE(db->exec(sql)) << sql;
  }

  std::string text(const std::string& sql) {
    auto v = db->queryValue<std::string>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error();
    return v && *v ? **v : std::string("<none>");
  }

  // Player 7, his pets, items, mission and its keys, history and damage
  // shares are gone; player 8, the other NPC and what is theirs stay.
  void expectPlayerSevenRemoved() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id IN (7, 1000001, 1000002)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id IN (8, 1000003)"), 2);
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id)"), "110,111");
    EXPECT_EQ(count("SELECT COUNT(*) FROM item_locations"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM missions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mission_keys"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_history"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM npc_damage_contributors"), 1);
    EXPECT_EQ(count("SELECT leading_contributor + looter FROM npcs WHERE id = 1000003"), 0);
  }

  // Every table the deletion may touch, as row counts.
  std::vector<int> counts() {
    std::vector<int> out;
    for (const char* table :
         {"characters", "players", "npcs", "pets", "items", "item_locations", "missions", "mission_keys",
          "chat_history", "active_nanos", "npc_damage_contributors", "npc_populations"}) {
      out.push_back(count(std::string("SELECT COUNT(*) FROM ") + table));
    }
    out.push_back(count("SELECT COUNT(*) FROM npcs WHERE leading_contributor = 7 OR looter = 7"));
    return out;
  }
};

TEST_F(PlayerDeletionTest, LoadGathersTheActorsAndEveryItemOfThePlayer) {
  playerDeletion plan(7);
  ASSERT_FALSE(plan.load(*db));
  EXPECT_EQ(plan.credential, "cafe");
  EXPECT_EQ(plan.teamID, 0u);
  EXPECT_EQ(plan.actors, (std::set<std::uint32_t>{7, 1000001, 1000002}));
  EXPECT_EQ(plan.items, (std::set<std::uint32_t>{101, 102, 103, 104, 105, 106, 107, 108, 109}));

  ASSERT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id) VALUES (3, 1, 7)"));
  ASSERT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (7, 3, 0)"));
  ASSERT_FALSE(plan.load(*db));
  EXPECT_EQ(plan.teamID, 3u);

  playerDeletion nobody(9);
  EXPECT_TRUE(is(nobody.load(*db), noRows()));
  auto ids = deletionIDs(*db, "SELECT item_id FROM item_locations WHERE player_id=?", 8);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::set<std::uint32_t>{106, 110}));
}

TEST_F(PlayerDeletionTest, PersistRemovesEverythingInOneTransaction) {
  playerDeletion plan(7);
  ASSERT_FALSE(plan.load(*db));
  // A zone's write: player 8 moved out of the mission world.
  plan.updates.push_back(std::make_shared<databaseWriteFn>(
      [](transaction& tx) { return tx.exec("UPDATE characters SET playfield = 100 WHERE id = 8"); }));
  ASSERT_FALSE(world.writer.commit(plan));

  expectPlayerSevenRemoved();
  // 300 was 7's, 302 its pet's, 157490 marked 8 in the mission world.
  EXPECT_EQ(text("SELECT group_concat(program_id) FROM active_nanos"), "301");
  EXPECT_EQ(text("SELECT group_concat(playfield) FROM npc_populations"), "100");
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id = 8"), 100);
}

// The expiry's store removes what the console's deletion removes, for a set
// of players at once, and moves another player out of a removed mission
// world to the mission's return point in the same commit; without a return
// point nothing is removed.
TEST_F(PlayerDeletionTest, ExpiryRemovesAsTheDeletionDoesAndMovesOthersOutOfTheMissionWorld) {
  constexpr std::int64_t day = 86400;
  ASSERT_FALSE(db->exec("UPDATE world SET running_seconds = ?", 100 * day));
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = ? WHERE id = 7", 60 * day));
  ASSERT_FALSE(db->exec("UPDATE players SET present_at = ? WHERE id = 8", 99 * day));
  ASSERT_FALSE(db->exec("UPDATE characters SET password_hash = x'01' WHERE id = 8"));

  const std::vector<int> before = counts();
  const missionReturnLookup none = [](std::uint32_t, std::uint32_t) -> result<missionReturnPlace> {
    return fail(error("missing mission entrance 100/1"));
  };
  auto listed = absentPasswordlessPlayers(*db, 70 * day, 10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, std::vector<std::uint32_t>{7});
  EXPECT_EQ(world.writer.commit(std::make_shared<passwordlessExpiry>(*listed, none)).message(),
            "character 8 leaving a mission world: missing mission entrance 100/1");
  EXPECT_EQ(counts(), before) << "an owner whose world cannot be emptied stays whole";

  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
  const missionReturnLookup outside = [&](std::uint32_t playfield,
                                          std::uint32_t entrance) -> result<missionReturnPlace> {
    asked.emplace_back(playfield, entrance);
    return missionReturnPlace{.playfield = playfield, .position = {11, 12, 13}, .rotation = {0, 1, 0, 0}};
  };
  auto removal = std::make_shared<passwordlessExpiry>(*listed, outside);
  ASSERT_FALSE(world.writer.commit(removal));
  EXPECT_EQ(removal->removed, 1u);
  EXPECT_EQ(asked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 1}}));
  expectPlayerSevenRemoved();
  EXPECT_EQ(text("SELECT group_concat(program_id) FROM active_nanos"), "301");
  EXPECT_EQ(text("SELECT group_concat(playfield) FROM npc_populations"), "100");
  EXPECT_EQ(text("SELECT playfield || ' ' || position_x || ' ' || position_y || ' ' || position_z || ' ' || "
                 "rotation_y || ' ' || return_door FROM characters WHERE id = 8"),
            "100 11.0 12.0 13.0 1.0 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM free_player_ids WHERE id = 7"), 1);
}

TEST_F(PlayerDeletionTest, AFailureLeavesTheDatabaseAsItWas) {
  const std::vector<int> before = counts();
  struct row {
    const char* name;
    bool missingItem;
  };
  for (const row& r : {row{"a zone's write fails", false}, row{"an item row is missing", true}}) {
    SCOPED_TRACE(r.name);
    playerDeletion plan(7);
    ASSERT_FALSE(plan.load(*db));
    if (r.missingItem) {
      plan.items.insert(999);
    } else {
      plan.updates.push_back(std::make_shared<databaseWriteFn>([](transaction&) { return error("disk full"); }));
    }
    const error err = world.writer.commit(plan);
    if (r.missingItem) {
      EXPECT_TRUE(is(err, noRows())) << err.message();
    } else {
      EXPECT_EQ(err.message(), "disk full");
    }
    EXPECT_EQ(counts(), before);
  }
}

}  // namespace
}  // namespace qv
