// Who of a team may loot its kill: the stored loot order, the leader, and the
// alphabetical turn kept in the team row, inside the death's transaction.
#include "teams/team_loot.hpp"

#include "../database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct TeamLootTest : worldTest {
  void SetUp() override {
    worldTest::SetUp();
    // Stored out of name order, so that only the query sorts them. Player
    // names are unique without regard to case, so no two compare equal.
    const std::vector<std::pair<std::uint32_t, std::string>> people{
        {1, "carl"}, {2, "bob"}, {3, "Alice"}, {4, "kim"}, {6, "dave"}};
    for (const auto& [id, name] : people) {
      ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, name));
      ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
  }
  std::uint32_t team(std::uint32_t lootOrder, std::uint32_t leader, const std::vector<std::uint32_t>& members) {
    EXPECT_FALSE(db->exec("INSERT INTO teams (leader_id, loot_order, revision) VALUES (?, ?, 1)", leader, lootOrder));
    const auto id = static_cast<std::uint32_t>(count("SELECT max(id) FROM teams"));
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, ?, ?)", members[i], id,
                            static_cast<std::uint32_t>(i)));
    }
    return id;
  }
  // One kill of the team, committed; answers the corpse as decided.
  result<corpseState> kill(std::uint32_t teamID, std::uint32_t looter = 0) {
    corpseState corpse;
    corpse.Team = teamID;
    corpse.Looter = looter;
    auto tx = db->begin();
    if (!tx) return fail(tx.error());
    if (error err = assignTeamLoot(*tx, 1'000'001, corpse)) return fail(err);
    if (error err = tx->commit()) return fail(err);
    return corpse;
  }
  std::uint32_t looterOf(std::uint32_t teamID) {
    auto corpse = kill(teamID);
    EXPECT_TRUE(corpse) << corpse.error();
    EXPECT_EQ(corpse ? corpse->LootOrder : 99u, 2u);
    return corpse ? corpse->Looter : 0;
  }
};

TEST_F(TeamLootTest, AlphabeticalTurnsIgnoreCaseAndFollowTheStoredCursor) {
  const std::uint32_t t = team(2, 1, {2, 3, 1});  // bob, Alice, carl
  std::vector<std::uint32_t> looters;
  for (int i = 0; i < 4; ++i) looters.push_back(looterOf(t));
  EXPECT_EQ(looters, (std::vector<std::uint32_t>{3, 2, 1, 3})) << "Alice, bob, carl, Alice again";
  EXPECT_EQ(count("SELECT alpha_cursor FROM teams WHERE id=" + std::to_string(t)), 3);
}

TEST_F(TeamLootTest, ACursorNamingAFormerMemberStartsOver) {
  const std::uint32_t t = team(2, 1, {1, 2, 3});
  ASSERT_FALSE(db->exec("UPDATE teams SET alpha_cursor=6 WHERE id=?", t));  // dave has left
  EXPECT_EQ(looterOf(t), 3u);
}

TEST_F(TeamLootTest, OtherOrdersAndMissingTeams) {
  const std::uint32_t leader = team(1, 2, {1, 2});
  auto byLeader = kill(leader, 1);
  ASSERT_TRUE(byLeader) << byLeader.error();
  EXPECT_EQ(byLeader->LootOrder, 1u);
  EXPECT_EQ(byLeader->Looter, 2u);

  const std::uint32_t free = team(0, 3, {3, 4});
  auto freeForAll = kill(free, 4);
  ASSERT_TRUE(freeForAll) << freeForAll.error();
  EXPECT_EQ(freeForAll->LootOrder, 0u);
  EXPECT_EQ(freeForAll->Looter, 4u) << "the death's own looter stays";

  // A corpse without a team, or of a team whose row is gone, is left alone.
  for (const std::uint32_t gone : {0u, 999u}) {
    auto corpse = kill(gone, 6);
    ASSERT_TRUE(corpse) << corpse.error();
    EXPECT_EQ(corpse->Looter, 6u);
    EXPECT_EQ(corpse->LootOrder, 0u);
  }

  // Only a hand edit leaves a team row without members.
  ASSERT_FALSE(db->exec("INSERT INTO teams (id, leader_id, loot_order, revision) VALUES (50, 6, 2, 1)"));
  auto empty = kill(50);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "team 50 has no Alpha roster");
}

}  // namespace
}  // namespace qv
