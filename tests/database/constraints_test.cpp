/*
 * Runs SQL statements against a populated world database to show which ones the schema itself
 * accepts and which it refuses. The cases are rows of a table, and one test works through them
 * all. Each case gets a transaction of its own that is never committed, so it starts from the same
 * population and the order of the cases does not matter. Within it the setup runs first, then the
 * statement under test, then an optional query on what is left. Covering another rule takes only
 * another row.
 */
#include "world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Two players, an NPC, a few items and a mission of player 1.
const char* population = R"sql(
INSERT INTO characters (id, name) VALUES (1, 'Alpha'), (2, 'Beta'), (1000001, 'Guard'), (1000002, 'Pet');
INSERT INTO players (id) VALUES (1), (2);
INSERT INTO npcs (id, definition, present, respawn_at, leading_contributor, leading_team, idle_roaming,
  home_x, home_y, home_z, destination_x, destination_y, destination_z, next_move, moving, returning_home,
  has_corpse, looter, loot_team, credits, expires_at)
  VALUES (1000001, 'd', 1, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0, 0, 0, 0, 0, ''),
         (1000002, 'p', 1, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0, 0, 0, 0, 0, '');
INSERT INTO items (id, type, template, quality, count) VALUES (1, 1, 100, 1, 1), (2, 1, 100, 1, 1), (3, 1, 100, 1, 1);
INSERT INTO missions (id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2, dimension_3,
  dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y, position_z,
  objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout)
  VALUES (10, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 'm', 705, 1, 0, 0, 0, 0, 0, 0, 0, '', 70000, X'00');
)sql";

// Everything that hangs on player 1, for the cascade case.
const char* belongings = R"sql(
INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (1, 2, X''), (2, 1, X'');
INSERT INTO skill_locks (player_id, skill, locked_until) VALUES (1, 100, '');
INSERT INTO learned_nanos (player_id, nano_id) VALUES (1, 5);
INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns)
  VALUES (1, 5, 2, 1000, 1, 10);
INSERT INTO pets (npc_id, owner_id, program_id, expires_at) VALUES (1000002, 1, 5, '');
INSERT INTO player_bans (player_id) VALUES (1);
INSERT INTO mission_keys (item_id, mission_id) VALUES (3, 10);
INSERT INTO mission_doors (mission_id, passage, template) VALUES (10, 0, 7);
INSERT INTO mission_encounters (npc_id, mission_id, level) VALUES (1000050, 10, 3);
INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, message)
  VALUES (1, '2026-12-13T18:53:06Z', 'tell', 2, 'Beta', 1, 'Alpha', 705, 'hi');
)sql";

// Adds up the row counts of the tables that should lose everything with player 1. Counts cannot be
// negative, so the sum is 0 only when each of them is 0. With the belongings in place it starts at
// 12, two of them buddies rows, because the entry in which player 2 lists player 1 must go as
// well. Only players needs a filter, since player 2 stays.
const char* whatRemainsOfPlayer1 = R"sql(
SELECT (SELECT count(*) FROM players WHERE id = 1) + (SELECT count(*) FROM buddies) +
  (SELECT count(*) FROM skill_locks) + (SELECT count(*) FROM learned_nanos) + (SELECT count(*) FROM active_nanos) +
  (SELECT count(*) FROM pets) + (SELECT count(*) FROM player_bans) + (SELECT count(*) FROM missions) +
  (SELECT count(*) FROM mission_keys) + (SELECT count(*) FROM mission_doors) +
  (SELECT count(*) FROM mission_encounters)
)sql";

// One rule of the schema, written as the SQL that keeps or breaks it. The last two members have
// defaults, so a case without a follow-up query can leave them out.
struct constraintCase {
  const char* name;
  const char* setup;            // run first, must succeed
  const char* action;           // the statement under test
  // Only the start is compared because SQLite puts details of the broken rule after "CHECK
  // constraint failed". For UNIQUE the cases spell out the columns too, which tells one index from
  // another.
  const char* fails;            // nullptr: must succeed; else the start of the error text
  // Runs inside the case's transaction, so it sees the changes of setup and action although they
  // are never committed.
  const char* check = nullptr;  // a query whose value must be `want` afterwards
  int want = 0;
};

// Limits are tested on both sides where possible: player slot 93 is accepted and 94 refused,
// likewise bank slots 101 and 102 and backpack slots 20 and 21. Name uniqueness covers players
// only: 'ALPHA' for id 3 collides with 'Alpha', while id 1000003 may be called 'alpha'. An item
// with reclaim_at set does not occupy its slot, so it may share slot 64 with a placed one.
// Deleting a player cascades to its belongings but is refused while items or a team still refer to
// it.
const std::vector<constraintCase> cases = {
    // Names
    {"player names ignore letter case", "", "INSERT INTO characters (id, name) VALUES (3, 'ALPHA')",
     "UNIQUE constraint failed: characters.name"},
    {"an NPC may share a player's name", "", "INSERT INTO characters (id, name) VALUES (1000003, 'alpha')", nullptr},
    {"administrators ignore letter case",
     "INSERT INTO admin_users (id, username, password_salt, password_hash) VALUES (1, 'Root', X'', X'')",
     "INSERT INTO admin_users (id, username, password_salt, password_hash) VALUES (2, 'ROOT', X'', X'')",
     "UNIQUE constraint failed: admin_users.username"},
    // Ranges
    {"player ids end at 999999", "INSERT INTO characters (id) VALUES (1000000)",
     "INSERT INTO players (id) VALUES (1000000)", "CHECK constraint failed"},
    {"appearance bits are bounded", "", "INSERT INTO characters (id, appearance_breed) VALUES (4, 8)",
     "CHECK constraint failed"},
    // Placements: one owner, slot bounds, reclaim slots
    {"two owners", "", "INSERT INTO item_locations (item_id, player_id, bank_player_id, slot) VALUES (1, 1, 1, 5)",
     "CHECK constraint failed"},
    {"no owner", "", "INSERT INTO item_locations (item_id, slot) VALUES (1, 5)", "CHECK constraint failed"},
    {"player slot 0", "", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 0)",
     "CHECK constraint failed"},
    {"player slot 93", "", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 93)", nullptr},
    {"player slot 94", "", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 94)",
     "CHECK constraint failed"},
    {"bank slot 101", "", "INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (1, 1, 101)", nullptr},
    {"bank slot 102", "", "INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (1, 1, 102)",
     "CHECK constraint failed"},
    {"backpack slot 20", "", "INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (1, 2, 20)", nullptr},
    {"backpack slot 21", "", "INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (1, 2, 21)",
     "CHECK constraint failed"},
    {"corpse slot -1", "", "INSERT INTO item_locations (item_id, corpse_id, slot) VALUES (1, 1000001, -1)",
     "CHECK constraint failed"},
    {"mission slot 1", "", "INSERT INTO item_locations (item_id, mission_id, slot) VALUES (1, 10, 1)",
     "CHECK constraint failed"},
    {"resource 0", "", "INSERT INTO item_locations (item_id, resource_id, slot) VALUES (1, 0, 0)",
     "CHECK constraint failed"},
    {"reclaim on an equipment slot", "",
     "INSERT INTO item_locations (item_id, player_id, slot, reclaim_at) VALUES (1, 1, 5, '2026-12-13T18:53:06Z')",
     "CHECK constraint failed"},
    {"reclaim in the bank", "",
     "INSERT INTO item_locations (item_id, bank_player_id, slot, reclaim_at) VALUES (1, 1, 70, '2026-12-13T18:53:06Z')",
     "CHECK constraint failed"},
    {"reclaim on an inventory slot", "",
     "INSERT INTO item_locations (item_id, player_id, slot, reclaim_at) VALUES (1, 1, 64, '2026-12-13T18:53:06Z')",
     nullptr},
    // One item per slot, one placement per item
    {"two placed items in one slot", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 64)",
     "INSERT INTO item_locations (item_id, player_id, slot) VALUES (2, 1, 64)",
     "UNIQUE constraint failed: item_locations.player_id, item_locations.slot"},
    {"a reclaimable item beside a placed one",
     "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 64)",
     "INSERT INTO item_locations (item_id, player_id, slot, reclaim_at) VALUES (2, 1, 64, '2026-12-13T18:53:06Z')",
     nullptr},
    {"an item placed twice", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 64)",
     "INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (1, 1, 3)",
     "UNIQUE constraint failed: item_locations.item_id"},
    {"a placement of a missing item", "", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (99, 1, 64)",
     "FOREIGN KEY constraint failed"},
    // Damage contributions: exactly one of player and team
    {"contribution of player and team", "",
     "INSERT INTO npc_damage_contributors (npc_id, player_id, team_id, damage) VALUES (1000001, 1, 1, 5)",
     "CHECK constraint failed"},
    {"contribution of nobody", "",
     "INSERT INTO npc_damage_contributors (npc_id, player_id, team_id, damage) VALUES (1000001, 0, 0, 5)",
     "CHECK constraint failed"},
    {"contribution of a team", "",
     "INSERT INTO npc_damage_contributors (npc_id, player_id, team_id, damage) VALUES (1000001, 0, 4, 5)", nullptr},
    // Player deletion: cascades, and the deletes that are refused
    {"deleting a player removes what hangs on it", belongings, "DELETE FROM characters WHERE id = 1", nullptr,
     whatRemainsOfPlayer1, 0},
    {"deleting a player keeps its chat history", belongings, "DELETE FROM characters WHERE id = 1", nullptr,
     "SELECT count(*) FROM chat_history", 1},
    {"deleting a player keeps its pet's NPC", belongings, "DELETE FROM characters WHERE id = 1", nullptr,
     "SELECT count(*) FROM npcs WHERE id = 1000002", 1},
    {"a player with placed items", "INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 1, 64)",
     "DELETE FROM characters WHERE id = 1", "FOREIGN KEY constraint failed"},
    {"a player with banked items", "INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (1, 1, 0)",
     "DELETE FROM characters WHERE id = 1", "FOREIGN KEY constraint failed"},
    {"a player whose mission holds items", "INSERT INTO item_locations (item_id, mission_id, slot) VALUES (1, 10, 0)",
     "DELETE FROM characters WHERE id = 1", "FOREIGN KEY constraint failed"},
    {"a team member",
     "INSERT INTO teams (id, revision, leader_id) VALUES (1, 1, 2); "
     "INSERT INTO team_members (player_id, team_id, position) VALUES (1, 1, 0)",
     "DELETE FROM characters WHERE id = 1", "FOREIGN KEY constraint failed"},
    {"a team leader", "INSERT INTO teams (id, revision, leader_id) VALUES (1, 1, 1)",
     "DELETE FROM characters WHERE id = 1", "FOREIGN KEY constraint failed"},
};

// Adds nothing to worldTest, which supplies db. It only gives the test its suite name.
struct Constraints : worldTest {};

// Foreign key errors are expected from the action itself, before any commit, so the schema must
// check those keys at once. A key deferred to the commit would let the statement pass and fail its
// case.
TEST_F(Constraints, SchemaRulesHoldRowByRow) {
  // Runs outside the transactions of the cases, so the population outlives each rollback. It must
  // go in first, since the cases refer to its ids.
  ASSERT_FALSE(db->exec(population));
  for (const auto& c : cases) {
    // Adds the case's name to any failure below. Without it the report would show only the shared
    // line of the loop.
    SCOPED_TRACE(c.name);
    auto tx = db->begin();  // each case is rolled back afterwards
    ASSERT_TRUE(tx);
    // A failing setup ends the whole test, not just this case, because ASSERT returns from the
    // function. The remaining cases are then not run.
    ASSERT_FALSE(tx->exec(c.setup));
    // The error is kept rather than asserted, since for many cases a refusal is the right outcome.
    error err = tx->exec(c.action);
    if (c.fails) {
      EXPECT_TRUE(err.message().starts_with(c.fails)) << err;
      // The text alone is not enough: callers recognise a broken rule by its kind, so the error
      // must also match constraintFailed.
      EXPECT_TRUE(is(err, constraintFailed()));
    } else {
      EXPECT_FALSE(err);
    }
    if (c.check) {
      auto got = tx->queryValue<int>(c.check);
      // Catches only a query that failed. One that ran but gave no row passes this line and is
      // dealt with in the next check.
      ASSERT_TRUE(got) << got.error();
      // No row turns into -1, which matches no case, as the wanted values are 0 and 1. A missing
      // result can therefore not pass for a count of 0.
      EXPECT_EQ(got->value_or(-1), c.want);
    }
  }
}

}  // namespace
}  // namespace qv
