// NPC checkpoint writes against a real world database file: the batched
// upserts, their statement count, the affected-row check, contributor rows
// and removals with their cascades.
#include "database/npc_write.hpp"

#include "world_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Builds a state whose stored numbers can be traced back to x: an x of 7 gives a home_x of 7.0 and
// a destination_x of 8.0, which the round-trip check below relies on.
npcState npcAt(std::uint32_t id, float x) {
  npcState s;
  s.Character.Profile.ID = id;
  s.Character.Profile.Name = "Sentry " + std::to_string(id);
  s.Character.Profile.Level = 12;
  s.Character.Position.Playfield = 950;
  s.Character.Position.Position = {x, 4, 8};
  s.Character.Position.Rotation = {0, 0, 0, 1};
  s.Character.Vitals.Health = 300;
  s.Definition = "950/district/0/fixed/1";
  s.Present = true;
  s.IdleRoaming = true;
  s.Motion.Home = {x, 4, 8};
  s.Motion.Destination = {x + 1, 4, 8};
  s.Motion.NextMove = wallTime(1'900'000'000s);
  return s;
}

// A write of `n` new NPCs from id 1000000 on, both rows each.
npcWrite newNPCs(std::size_t n) {
  npcWrite w;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t id = 1'000'000 + i;
    // The saved map holds the states, while the two row lists name the ids to write to each table.
    // An id has to be in both lists to get both of its rows.
    w.checkpoint.saved[id] = savedNPC{npcAt(id, static_cast<float>(i)), std::nullopt, {}};
    w.characterRows.push_back(id);
    w.npcRows.push_back(id);
  }
  return w;
}

class NPCWriteTest : public worldTest {
 protected:
  error commit(npcWrite& w) { return world.writer.commit(w); }
};

// Compares the code's column list with the table itself, in table order and without the id. A
// column added, dropped or moved on one side only makes this fail.
TEST_F(NPCWriteTest, ColumnListMatchesTheSchema) {
  std::string columns;
  ASSERT_FALSE(db->forEach("SELECT name FROM pragma_table_info('npcs') WHERE name <> 'id' ORDER BY cid",
                           [&](const statement& row) {
                             if (!columns.empty()) columns += ", ";
                             columns += row.text(0);
                             return error();
                           }));
  EXPECT_EQ(npcColumns(), columns);
}

TEST_F(NPCWriteTest, RowsGoOutInStatementsOfAtMostAHundred) {
  auto w = newNPCs(250);
  // Takes the difference of the query counter around the commit, since setting up the fixture has
  // already run queries.
  const auto before = db->queries();
  ASSERT_FALSE(commit(w));
  EXPECT_EQ(db->queries() - before, 6u) << "100, 100 and 50 rows, for each of the two tables";
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id >= 1000000"), 250);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs"), 250);

  // The same rows again are updates, counted as saved rows too.
  w.checkpoint.saved[1'000'249].State.Definition = "moved";
  ASSERT_FALSE(commit(w));
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs WHERE definition = 'moved'"), 1);

  // Values round-trip through the binding order of `fields`.
  auto back = db->queryValue<std::string>(
      "SELECT definition || ':' || present || ':' || idle_roaming || ':' || home_x || ':' || destination_x "
      "FROM npcs WHERE id = 1000007");
  // The first test catches a failed query, the second a result without a value; only then may both
  // layers be dereferenced.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "950/district/0/fixed/1:1:1:7.0:8.0");
}

TEST_F(NPCWriteTest, AnAffectedRowMismatchFailsTheWholeWrite) {
  // A trigger that silently skips one row makes the upsert change fewer rows
  // than it carries.
  ASSERT_FALSE(
      db->exec("CREATE TRIGGER skip_one BEFORE INSERT ON npcs WHEN NEW.id = 1000001 "
               "BEGIN SELECT RAISE(IGNORE); END"));
  auto w = newNPCs(3);
  // The trigger drops NPC 1000001 without raising an SQL error, so comparing the affected rows, 2,
  // with the rows sent, 3, is what reveals the loss.
  auto err = commit(w);
  EXPECT_EQ(err.message(), "checkpoint npcs: saved 2 of 3 rows");
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id >= 1000000"), 0) << "rolled back";

  auto tx = db->begin();
  ASSERT_TRUE(tx);
  std::vector<sqlValue> values = {1'000'000u};
  // The table name becomes part of the statement's text and can't be bound as a value, so anything
  // but a plain identifier must come back as an error, which converts to true.
  EXPECT_TRUE(writeNPCBatch(*tx, "npcs; DROP TABLE npcs", "definition", 1, values)) << "names must be identifiers";
}

TEST_F(NPCWriteTest, ContributorsAreReplacedAndRemovalsCascade) {
  auto w = newNPCs(2);
  // The two contributors differ in their key, so they take separate rows, and the sum of 40 and 15
  // below shows that both were stored.
  const damageContributor player{7, 0}, team{0, 3};
  w.contributors[1'000'000] = contributorMap{{player, 40}, {team, 15}};
  w.effects.push_back(activeNanosWrite{1'000'000, {activeNano{.program = 900, .caster = 7, .remaining = 30s}}});
  w.now = wallTime(1'900'000'000s);
  ASSERT_FALSE(commit(w));
  EXPECT_EQ(count("SELECT SUM(damage) FROM npc_damage_contributors WHERE npc_id = 1000000"), 55);
  EXPECT_EQ(count("SELECT COUNT(*) FROM active_nanos WHERE character_id = 1000000"), 1);

  // This write carries no NPC rows at all: contributors can be replaced on their own for an NPC
  // that is already stored.
  npcWrite emptied;
  emptied.contributors[1'000'000] = std::nullopt;
  ASSERT_FALSE(commit(emptied));
  EXPECT_EQ(count("SELECT COUNT(*) FROM npc_damage_contributors"), 0) << "an empty map only deletes";

  // Puts a contributor row back so that the removal has one to cascade to. The active nano from
  // the first write is still there for the same reason.
  npcWrite again;
  again.contributors[1'000'000] = contributorMap{{player, 5}};
  ASSERT_FALSE(commit(again));
  npcWrite removal;
  // The removal names just the id; the rows in the dependent tables have to disappear with it.
  removal.checkpoint.removed = {1'000'000};
  EXPECT_FALSE(removal.empty());
  ASSERT_FALSE(commit(removal));
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 1000000"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs WHERE id = 1000000"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npc_damage_contributors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM active_nanos"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs"), 1) << "the other NPC stays";
  EXPECT_TRUE(npcWrite().empty());
}

TEST_F(NPCWriteTest, OneNPCOnItsOwnRaisesTheNextFreeNPCID) {
  auto state = npcAt(1'000'500, 3);
  const contributorMap tally{{damageContributor{9, 0}, 12}};
  // The callback holds references to the state and the tally, so both must outlive the commit that
  // runs it.
  databaseWriteFn write([&](transaction& tx) { return writeNPCState(tx, state, &tally); });
  ASSERT_FALSE(world.writer.commit(write));
  // The column holds the next free id, one above the highest written: saving 1000500 leaves
  // 1000501.
  EXPECT_EQ(count("SELECT last_npc_id FROM world"), 1'000'501);
  EXPECT_EQ(count("SELECT damage FROM npc_damage_contributors WHERE npc_id = 1000500"), 12);

  // A lower id leaves the counter alone; no tally removes the rows.
  auto lower = npcAt(1'000'100, 1);
  databaseWriteFn second([&](transaction& tx) {
    // Returning the first error keeps the second write from hiding it. Id 1000100 alone would ask
    // for 1000101, which is below the stored 1000501, so the counter must not move.
    if (auto err = writeNPCState(tx, lower, nullptr)) return err;
    // Writing the first NPC again with a null tally is what deletes its contributor row from the
    // earlier commit.
    return writeNPCState(tx, state, nullptr);
  });
  ASSERT_FALSE(world.writer.commit(second));
  EXPECT_EQ(count("SELECT last_npc_id FROM world"), 1'000'501);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npc_damage_contributors"), 0);
}

}  // namespace
}  // namespace qv
