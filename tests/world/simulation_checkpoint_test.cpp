// The player half of the zone checkpoint: who is due, what is written, the
// 20 s grid after a checkpoint, and the saved copies a late application must
// not overwrite; and the NPC half's application.
#include "world/simulation_checkpoint.hpp"
#include "world/npc_state.hpp"

#include "database/player_ids.hpp"
#include "database/player_write.hpp"
#include "world/character_record.hpp"
#include "zone_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Times in these tests are seconds from `origin`, read once the base fixture is set up. A test
// passes the checkpoint time in itself, so the clock needs no advancing unless running time is
// what it measures.
struct CheckpointTest : zoneTest {
  wallTime origin;

  void SetUp() override {
    zoneTest::SetUp();
    origin = now();
  }
  // A stored player whose saved copies match its live state, due at `due`.
  std::shared_ptr<character> addPlayer(std::uint32_t id, wallTime due) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "Player " + std::to_string(id);
    c->playfield = 705;
    c->position = {10, 0, 10};
    c->rotation = {0, 0, 0, 1};
    c->level = 1;
    c->health = 50;
    // A non-zero ID here marks the player as already stored; with 0 a checkpoint leaves the player
    // out even when due.
    c->savedProfile.ID = id;
    // Both copies are taken after the live fields are set, so a new player differs in nothing and
    // a later change by the test is what makes a write.
    c->savedPosition = currentPosition(*c);
    c->savedVitals = vitals(*c);
    c->nextPositionSave = due;
    zone->characters[id] = c;
    if (zone->nextCharacter < id) zone->nextCharacter = id;
    return c;
  }
  wallTime at(double seconds) const {
    // Fractions survive down to nanoseconds, which the checkpoints at 100.5 and 12.7 rely on.
    return origin + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
  }
};

// The expected times fit whole 20 s steps from the due time, truncated toward zero, plus one. A
// checkpoint at 147 is 47 s late: two steps plus one gives 160. At 90 it is 10 s early: zero plus
// one gives 120. At 75 it is 25 s early: minus one plus one gives 100.
TEST_F(CheckpointTest, TheNextSaveIsTheFirstGridPointAfterTheCheckpoint) {
  struct gridCase {
    double due, checkpoint, next;
  };
  // Periodic checkpoints come at or after the due time; a final one may come before.
  const std::vector<gridCase> cases = {
      {100, 100.5, 120}, {100, 147, 160}, {100, 120, 140}, {100, 100, 120}, {100, 90, 120}, {100, 75, 100},
  };
  for (const auto& g : cases) {
    // Adding id 1 again replaces the character of the previous row, so no saved copy or schedule
    // carries over.
    auto c = addPlayer(1, at(g.due));
    c->position[0] += 1;  // something to write
    playerCheckpoint cp;
    // The player is included directly because preparePlayerCheckpoint skips players who are not
    // due yet, which would drop the rows at 90 and 75.
    cp.include(*zone->statTables, *c, at(g.checkpoint), worldRunningSeconds(*zone));
    ASSERT_EQ(cp.writes.size(), 1u);
    applyPlayerCheckpoint(*zone, cp.writes, cp.due, at(g.checkpoint));
    EXPECT_EQ(c->nextPositionSave, at(g.next)) << "due " << g.due << " checkpointed at " << g.checkpoint;
    EXPECT_EQ(c->savedPosition, currentPosition(*c));
  }
}

TEST_F(CheckpointTest, AnUnchangedPlayerIsNotWrittenButMovesOnAndRunningNanosAreAlwaysWritten) {
  auto quiet = addPlayer(1, at(100));
  auto casting = addPlayer(2, at(100));
  // Position and vitals still equal the saved copies, so the running nano is the sole reason for
  // player 2's write.
  casting->activeNanos.push_back(activeNano{.program = 157490, .caster = 2, .remaining = 30s});
  auto later = addPlayer(3, at(101));
  auto neverStored = addPlayer(4, at(100));
  neverStored->savedProfile.ID = 0;

  playerCheckpoint cp = preparePlayerCheckpoint(*zone, at(100));
  ASSERT_EQ(cp.due.size(), 2u) << "players not due or never stored are left out";
  EXPECT_EQ(cp.due[0].id, 1u);
  // A due entry without a write carries -1. Player 1 has to be in the due list all the same, or
  // its schedule would stay at 100 and it would be due again at once.
  EXPECT_EQ(cp.due[0].write, -1);
  EXPECT_EQ(cp.due[1].id, 2u);
  ASSERT_EQ(cp.writes.size(), 1u);
  EXPECT_EQ(cp.writes[0].record.Profile.ID, 2u);
  EXPECT_FALSE(cp.writes[0].updatePosition);
  EXPECT_FALSE(cp.writes[0].updateConnectedTime);
  EXPECT_EQ(cp.writes[0].effects, casting->activeNanos);

  applyPlayerCheckpoint(*zone, cp.writes, cp.due, at(100));
  EXPECT_EQ(quiet->nextPositionSave, at(120));
  EXPECT_EQ(casting->nextPositionSave, at(120));
  EXPECT_EQ(later->nextPositionSave, at(101));
}

TEST_F(CheckpointTest, ConnectedTimeIsCountedUpToTheCheckpointAndWrittenWhenItChanged) {
  auto c = addPlayer(1, at(0));
  c->connectedAt = at(0);
  c->connectedSeconds = 100;
  c->savedConnectedSeconds = 100;
  playerCheckpoint cp;
  // Online: present at the world's running time of the checkpoint.
  cp.include(*zone->statTables, *c, at(12.7), 4000);
  // Counting happens while the checkpoint is prepared, on the live character: 12 whole seconds of
  // the 12.7 are added to 100. Moving connectedAt to 12 rather than 12.7 keeps the remaining 0.7 s
  // from being lost.
  EXPECT_EQ(c->connectedSeconds, 112);
  EXPECT_EQ(c->connectedAt, at(12)) << "the part second waits for the next count";
  ASSERT_EQ(cp.writes.size(), 1u);
  EXPECT_TRUE(cp.writes[0].updateConnectedTime);
  EXPECT_FALSE(cp.writes[0].updatePosition);
  EXPECT_EQ(cp.writes[0].connectedSeconds, 112);
  EXPECT_EQ(cp.writes[0].presentAt, 4000);
  applyPlayerCheckpoint(*zone, cp.writes, cp.due, at(12.7));
  // The saved counters follow only on application, so a checkpoint that is never applied leaves
  // the difference to be written later.
  EXPECT_EQ(c->savedConnectedSeconds, 112);
  EXPECT_EQ(c->savedPresentAt, 4000);
}

TEST_F(CheckpointTest, ANewerSaveWinsAndADepartedPlayerIsSkipped) {
  auto kept = addPlayer(1, at(100));
  auto gone = addPlayer(2, at(100));
  kept->position[0] = 20;
  gone->position[0] = 30;
  playerCheckpoint cp = preparePlayerCheckpoint(*zone, at(100));
  ASSERT_EQ(cp.writes.size(), 2u);

  // Meanwhile another write saved player 1 further on, and player 2 left.
  kept->position[0] = 25;
  // The saved copy now differs from the one the checkpoint was prepared from. Applying the
  // prepared 20 over it would make the zone believe an older position is the stored one.
  kept->savedPosition = currentPosition(*kept);
  zone->characters.erase(2);

  applyPlayerCheckpoint(*zone, cp.writes, cp.due, at(100));
  EXPECT_EQ(kept->savedPosition.Position[0], 25) << "the newer save stays";
  EXPECT_EQ(kept->nextPositionSave, at(100)) << "and the player stays due";
  // The test's own pointer keeps the departed character alive, which lets it check that
  // application did not touch it.
  EXPECT_EQ(gone->nextPositionSave, at(100));
}

TEST_F(CheckpointTest, ACommittedCheckpointStoresTheDuePlayersAndIsApplied) {
  auto c = addPlayer(7, at(0));
  // addPlayer fills memory only, so the row is created here, still with z 10; reading 60 later
  // proves that the checkpoint wrote it.
  playerProfileWrite stored(record(*zone->statTables, *c));
  ASSERT_FALSE(world.writer.commit(stored));
  c->position = {40, 2, 60};
  c->health = 20;
  simulationCheckpoint cp = prepareSimulationCheckpoint(*zone, at(0));
  EXPECT_FALSE(cp.empty());
  ASSERT_FALSE(world.writer.commit(cp));
  // Application comes after the commit because it moves the saved copies forward; done first, a
  // failed commit would leave changes that no later checkpoint sees as unsaved.
  applySimulationCheckpoint(*zone, cp);
  EXPECT_EQ(count("SELECT CAST(position_z AS INTEGER) FROM characters WHERE id = 7"), 60);
  EXPECT_EQ(count("SELECT health FROM characters WHERE id = 7"), 20);
  EXPECT_EQ(c->savedPosition, currentPosition(*c));
  EXPECT_EQ(c->savedVitals, vitals(*c));
  EXPECT_EQ(c->nextPositionSave, at(20));

  // Nothing changed since: the next checkpoint is empty.
  EXPECT_TRUE(prepareSimulationCheckpoint(*zone, at(20)).empty());
}

// The world's running time goes with the periodic checkpoint: a process
// killed after it, with no stop to store the time, still finds it.
TEST_F(CheckpointTest, TheRunningTimeOfACheckpointOutlivesAKilledProcess) {
  // The running time is the stored 1000 s plus the clock's advance since then: 1600 at the
  // checkpoint, 1900 when the process ends.
  zone->runningTime = worldRunningTime{.storedSeconds = 1000, .since = clk.now()};
  auto c = addPlayer(7, at(0));
  ASSERT_FALSE(world.writer.commit(std::make_shared<playerProfileWrite>(record(*zone->statTables, *c))));
  clk.advance(600s);
  c->position = {40, 2, 60};
  simulationCheckpoint cp = prepareSimulationCheckpoint(*zone, now());
  ASSERT_FALSE(world.writer.commit(cp));
  clk.advance(300s);  // run on, then killed: nothing else is stored

  // From here on the answer can come only from the data directory: the zone goes, the database is
  // closed and the same directory is opened again.
  zone.reset();
  ASSERT_FALSE(closeDatabase(world));
  world.db.reset();
  db.reset();
  auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  ASSERT_TRUE(tree);
  openDatabaseOptions o;
  o.migrations = *tree;
  o.dataDir = (dir / "data").string();
  auto opened = openDatabase(world, o);
  ASSERT_TRUE(opened) << opened.error();
  db = *opened;
  auto running = storedWorldRunningSeconds(*db);
  ASSERT_TRUE(running) << running.error();
  // 1600 is the checkpoint's time; the 300 s run afterwards are lost.
  EXPECT_EQ(*running, 1600);
}

TEST_F(CheckpointTest, OnePlayerThatCannotBeWrittenNeverFailsTheOthers) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  auto poisoned = addPlayer(7, at(0));
  auto other = addPlayer(8, at(0));
  auto broken = addPlayer(9, at(0));
  // The baseline rows are committed while the places are still finite, so there is a stored z of
  // 10 to fall back to and compare with.
  for (const auto& c : {poisoned, other, broken}) {
    playerProfileWrite stored(record(*zone->statTables, *c));
    ASSERT_FALSE(world.writer.commit(stored));
  }
  poisoned->position = {50, 2, 50};
  // One bad component is enough: the repair puts back position and rotation together, so the valid
  // move to 50 is dropped as well.
  poisoned->rotation = {nan, 0, 0, 1};
  other->position = {40, 2, 60};
  broken->position = {70, 2, 70};
  simulationCheckpoint cp = prepareSimulationCheckpoint(*zone, at(0));
  // A place that is not a number is repaired: back where it was stored.
  EXPECT_EQ(poisoned->position, (vec3{10, 0, 10}));
  EXPECT_EQ(poisoned->rotation, (quaternion{0, 0, 0, 1}));
  // A write that fails anyway is rolled back alone.
  ASSERT_EQ(cp.players.writes.size(), 2u);
  // The value is spoiled in the prepared record, since preparation would have repaired it in the
  // live character. Two writes remain because the repaired player 7 matches its saved copy again.
  for (auto& w : cp.players.writes) {
    if (w.record.Profile.ID == 9) w.record.Position.Position[0] = nan;
  }
  // The commit as a whole succeeds although player 9's write fails; the failure is kept in the
  // checkpoint, where application and unsavedPlayers find it.
  ASSERT_FALSE(world.writer.commit(cp));
  applySimulationCheckpoint(*zone, cp);
  EXPECT_EQ(count("SELECT CAST(position_z AS INTEGER) FROM characters WHERE id = 8"), 60);
  EXPECT_EQ(other->savedPosition, currentPosition(*other));
  EXPECT_EQ(count("SELECT CAST(position_z AS INTEGER) FROM characters WHERE id = 9"), 10);
  EXPECT_EQ(broken->savedPosition.Position[0], 10) << "written again on its next grid point";
  const error unsaved = unsavedPlayers(cp);
  EXPECT_NE(unsaved.message().find("character 9 not saved: character 9 position or rotation is not finite"),
            std::string::npos)
      << unsaved.message();
}

TEST_F(CheckpointTest, NPCCopiesAreInstalledOnlyOverTheCopyTheyWerePreparedFrom) {
  savedNPC before{.State = {}, .Contributors = std::nullopt, .NextSave = at(10)};
  savedNPC newer = before;
  newer.NextSave = at(15);
  savedNPC written = before;
  written.NextSave = at(30);
  written.State.Definition = "written";
  savedNPC empty = before;
  empty.Contributors = contributorMap{};  // the same as none
  zone->savedNPCs.emplace();
  (*zone->savedNPCs)[1] = before;  // unchanged since preparation
  (*zone->savedNPCs)[2] = newer;   // replaced since preparation
  (*zone->savedNPCs)[4] = empty;   // removed by the write, unchanged
  // The arguments are the copies the checkpoint was prepared from, the copies it wrote and the ids
  // it removed. NPC 2 now holds a NextSave of 15 against the prepared 10, so its written copy is
  // dropped. NPC 4 differs only by an empty contributor map in place of none, which counts as
  // unchanged, so it is removed.
  applyNPCCheckpoint(*zone, {{1, before}, {2, before}, {4, before}}, {{1, written}, {2, written}, {3, written}}, {4});
  EXPECT_EQ(zone->savedNPCs->at(1), written);
  EXPECT_EQ(zone->savedNPCs->at(2), newer);
  EXPECT_EQ(zone->savedNPCs->at(3), written) << "neither side held one";
  EXPECT_FALSE(zone->savedNPCs->contains(4));
}

}  // namespace
}  // namespace qv
