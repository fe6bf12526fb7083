// Stored NPC state taken from the zone and the checkpoint preparation, with
// each write committed to a real world database file.
#include "world/npc_state.hpp"

#include "zone_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Builds a zone with NPCs in chosen situations, turns them into stored state and checks which NPCs
// a checkpoint picks and which rows it holds. Most checkpoint tests also commit the write to the
// database and count or read back rows. Tests spanning several checkpoints follow a fixed cycle:
// prepare, commit, then install, which gives the next checkpoint the saved copies and simulated
// set it compares with. A prepared write that is not installed leaves that baseline as it was. The
// remaining tests cover the helpers for spawn rotation, cell lookup and the set of simulated NPCs.
class NPCStateTest : public zoneTest {
 protected:
  // A regular zone checkpoint at the current time with `active` simulated.
  npcWrite checkpoint(const std::set<std::uint32_t>& active) {
    itemStore store;
    store.checkpointAt = now();
    return prepareNPCWrite(*zone, active, store);
  }
  void commitAndInstall(npcWrite& w, const std::set<std::uint32_t>& active) {
    // commit returns an error, so false means success. A failed assertion returns from this helper
    // only: install is skipped, but the calling test goes on.
    ASSERT_FALSE(world.writer.commit(w));
    install(w, active);
  }
};

TEST_F(NPCStateTest, AnNPCAtRestIsStoredAtHomeADeadOneAndAPetWhereTheyAre) {
  auto wanderer = addNPC(1'000'000, 950, {100, 0, 100});
  // Position, rotation and motion are all moved off the spawn point {100, 0, 100}, so a value that
  // leaks from the live NPC into the stored state shows up below.
  wanderer->position = {140, 2, 90};
  wanderer->rotation = {0, 0.5f, 0, 0.5f};
  wanderer->motion->destination = {150, 0, 80};
  wanderer->motion->moving = true;
  wanderer->motion->nextMove = now() + 3s;
  auto state = worldState(*zone, *wanderer, true, wallTime{});
  EXPECT_EQ(state.Character.Position.Position, (vec3{100, 0, 100}));
  EXPECT_EQ(state.Character.Position.Rotation, (quaternion{0, 0, 0, 1})) << "no group: the identity";
  // For a living NPC the walk in progress is dropped: destination falls back to home, and the
  // moving flag and next move time are cleared.
  EXPECT_EQ(state.Motion, (motionState{{100, 0, 100}, {100, 0, 100}, wallTime{}, false, false}));
  EXPECT_TRUE(state.IdleRoaming);
  EXPECT_TRUE(state.Present);

  // With a corpse the same NPC is stored where it fell, and its motion is kept instead of being
  // reset.
  wanderer->corpse = box<npcCorpse>::of(npcCorpse{.looter = 7, .credits = 25, .expiresAt = now() + 60s});
  wanderer->health = 0;
  state = worldState(*zone, *wanderer, true, wallTime{});
  EXPECT_EQ(state.Character.Position.Position, (vec3{140, 2, 90}));
  EXPECT_TRUE(state.HasCorpse);
  EXPECT_EQ(state.Corpse, (corpseState{7, 0, 25, now() + 60s, 0}));
  EXPECT_TRUE(state.Motion.Moving);

  auto pet = addNPC(1'000'001);
  pet->pet = box<ownedPet>::of(ownedPet{.owner = 7});
  pet->position = {1, 2, 3};
  EXPECT_EQ(worldState(*zone, *pet, true, wallTime{}).Character.Position.Position, (vec3{1, 2, 3}));

  // The profile keeps the NPC's live profession and trained stats.
  wanderer->profession = 0;
  wanderer->stats.Abilities.Strength = 77;
  // The third argument becomes Present and the fourth RespawnAt, the form used for an NPC that is
  // only queued to respawn.
  state = worldState(*zone, *wanderer, false, now() + 30s);
  EXPECT_EQ(state.Character.Profile.Profession, 0);
  EXPECT_EQ(state.Character.Profile.Stats.Abilities.Strength, 77);
  EXPECT_FALSE(state.Present);
  EXPECT_EQ(state.RespawnAt, now() + 30s);
}

TEST(NPCSpawnRotation, FixedSpawnsFaceTheirFirstAngle) {
  NPCFixedSpawnSource source;
  source.Angles = {180, 45};
  NPCGroup fixed;
  fixed.FixedSource = &source;
  // Only the first angle counts. A turn of 180 degrees about the y axis gives y = sin(90°) = 1 and
  // w = cos(90°) = 0; float rounding leaves w slightly off zero, hence the tolerance.
  const auto q = npcSpawnRotation(&fixed);
  EXPECT_FLOAT_EQ(q[1], 1.0f);
  EXPECT_NEAR(q[3], 0.0f, 1e-7);
  EXPECT_EQ(npcSpawnRotation(nullptr), (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(npcSpawnRotation(&static_cast<const NPCGroup&>(NPCGroup{})), (std::array<float, 4>{0, 0, 0, 1}));
}

TEST_F(NPCStateTest, WithoutSavedCopiesEveryNPCIsWritten) {
  addNPC(1'000'000);
  addNPC(1'000'001);
  // The copy is taken before the erase, so this NPC exists only in the respawn queue, and the
  // checkpoint has to look there as well as in the zone's characters.
  auto queued = std::make_shared<character>(*addNPC(1'000'002));
  zone->characters.erase(1'000'002);
  zone->npcRespawns.push_back(npcRespawn{queued, now() + 90s});

  // Nothing is simulated here, yet all three are written, because an NPC without a saved copy
  // counts as unsaved.
  auto w = checkpoint({});
  EXPECT_EQ(w.characterRows, (std::vector<std::uint32_t>{1'000'000, 1'000'001, 1'000'002}));
  EXPECT_EQ(w.npcRows, w.characterRows);
  EXPECT_FALSE(w.checkpoint.saved.at(1'000'002).State.Present) << "only waiting to respawn";
  EXPECT_EQ(w.checkpoint.saved.at(1'000'002).State.RespawnAt, now() + 90s);
  ASSERT_FALSE(world.writer.commit(w));
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs WHERE present = 0"), 1);
}

TEST_F(NPCStateTest, ASimulatedNPCIsSavedWhenDueWithTheNextSaveDrawnAhead) {
  auto npc = addNPC(1'000'000);
  const std::set<std::uint32_t> active = {1'000'000};
  auto first = checkpoint(active);
  ASSERT_EQ(first.characterRows.size(), 1u);
  const wallTime next = first.checkpoint.saved.at(1'000'000).NextSave;
  // The next save is drawn from a half-open range, 20 s up to but not including 30 s ahead.
  EXPECT_GE(next, now() + 20s);
  EXPECT_LT(next, now() + 30s);
  commitAndInstall(first, active);

  // Due in 5 s: left out entirely, even though it moved.
  (*zone->savedNPCs)[1'000'000].NextSave = now() + 5s;
  // Home is changed rather than position, since a living NPC is stored at home and a new position
  // alone would not alter its row.
  npc->motion->home = {120, 0, 120};
  EXPECT_TRUE(checkpoint(active).empty());
  EXPECT_TRUE(checkpoint(active).checkpoint.saved.empty());

  // The clock lands exactly on NextSave, so the due time itself already counts as due.
  clk.advance(5s);
  auto due = checkpoint(active);
  ASSERT_TRUE(due.checkpoint.saved.contains(1'000'000));
  EXPECT_EQ(due.characterRows, (std::vector<std::uint32_t>{1'000'000})) << "stored at its new home";
  const wallTime again = due.checkpoint.saved.at(1'000'000).NextSave;
  EXPECT_GE(again, now() + 20s);
  EXPECT_LT(again, now() + 30s);
  EXPECT_TRUE(due.checkpoint.previous.contains(1'000'000));
  commitAndInstall(due, active);
  EXPECT_EQ(count("SELECT CAST(home_x AS INTEGER) FROM npcs WHERE id = 1000000"), 120);

  // Unchanged and due: saved, with no rows to write.
  clk.advance(30s);
  // 30 s is past any time the previous draw could give, so the NPC is certain to be due.
  auto unchanged = checkpoint(active);
  EXPECT_TRUE(unchanged.checkpoint.saved.contains(1'000'000));
  EXPECT_TRUE(unchanged.characterRows.empty());
  EXPECT_TRUE(unchanged.npcRows.empty());
}

TEST_F(NPCStateTest, AKilledNPCIsWrittenAtOnceAndOneThatLeftTheSimulationOnce) {
  auto npc = addNPC(1'000'000);
  addNPC(1'000'001);
  const std::set<std::uint32_t> both = {1'000'000, 1'000'001};
  auto first = checkpoint(both);
  commitAndInstall(first, both);

  npc->corpse = box<npcCorpse>::of(npcCorpse{.looter = 7, .credits = 3});
  npc->health = 0;
  npc->damageContributors[damageContributor{7, 0}] = 100;
  // The clock has not moved since the first save, so neither NPC is due; the death alone brings
  // 1000000 into the write.
  auto killed = checkpoint(both);
  EXPECT_EQ(killed.npcRows, (std::vector<std::uint32_t>{1'000'000}));
  EXPECT_TRUE(killed.contributors.contains(1'000'000));
  commitAndInstall(killed, both);
  EXPECT_EQ(count("SELECT has_corpse FROM npcs WHERE id = 1000000"), 1);
  EXPECT_EQ(count("SELECT damage FROM npc_damage_contributors WHERE npc_id = 1000000"), 100);

  // 1000001 leaves the simulation: written once, then left alone.
  const std::set<std::uint32_t> one = {1'000'000};
  // 1000001 was in the set installed last but is missing from this one. Installing the smaller set
  // afterwards is what stops it from being written again.
  auto left = checkpoint(one);
  EXPECT_TRUE(left.checkpoint.saved.contains(1'000'001));
  commitAndInstall(left, one);
  EXPECT_FALSE(checkpoint(one).checkpoint.saved.contains(1'000'001));

  // Its contributor map becomes empty: the rows are deleted, none inserted.
  npc->damageContributors.clear();
  itemStore flush;
  flush.flush = true;
  auto flushed = prepareNPCWrite(*zone, one, flush);
  ASSERT_TRUE(flushed.contributors.contains(1'000'000));
  // An entry without a value means delete the stored contributor rows; having no entry at all
  // would mean leave them alone.
  EXPECT_FALSE(flushed.contributors.at(1'000'000).has_value());
  EXPECT_EQ(flushed.checkpoint.saved.size(), 2u) << "a flush saves every NPC";
  ASSERT_FALSE(world.writer.commit(flushed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM npc_damage_contributors"), 0);
}

TEST_F(NPCStateTest, ARetiredMissionsNPCsAreDeletedNotWritten) {
  addNPC(1'000'000, 950);
  addNPC(1'000'001, 70'000);
  addNPC(1'000'002, 70'000);
  // The first checkpoint stores all three NPCs, giving the retirement rows to delete.
  auto first = checkpoint({});
  commitAndInstall(first, {});
  zone->characters.erase(1'000'002);  // already gone from the zone, still stored

  itemStore retire;
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 5;
  mission->owner = 7;
  mission->world = 70'000;
  retire.removedMission = mission;
  auto w = prepareNPCWrite(*zone, {}, retire);
  EXPECT_FALSE(w.checkpoint.saved.contains(1'000'001));
  // The removed list joins NPCs still in the zone with those known only from saved copies: 1000002
  // was erased above and is found through its copy.
  EXPECT_EQ(w.checkpoint.removed, (std::vector<std::uint32_t>{1'000'001, 1'000'002}));
  EXPECT_FALSE(w.checkpoint.saved.contains(1'000'000)) << "not simulated, not due";
  ASSERT_FALSE(world.writer.commit(w));
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE playfield = 70000"), 0);
}

TEST(NPCCellOf, FarAndMeaninglessPositionsShareEdgeCells) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Cells round down, not toward zero: z = -10 falls in cell -1.
  EXPECT_EQ(npcCellOf(950, {390, 0, -10}), (npcCell{950, 1, -1}));
  const npcCell far = npcCellOf(950, {3.4e38f, 14.75f, -3.4e38f});
  // Coordinates this large do not fit an integer, and converting them directly would be undefined
  // in C++, so they end in a far edge cell that leaves room to add or subtract one.
  EXPECT_GT(far.x, 1'000'000'000);
  EXPECT_LT(far.z, -1'000'000'000);
  // Its neighbours are still within reach of the index.
  EXPECT_GT(far.x + 1, far.x);
  EXPECT_EQ(npcCellOf(950, {nan, 0, nan}), (npcCell{950, 0, 0}));
}

TEST_F(NPCStateTest, TheSimulationSetHoldsNPCsNearReadyPlayers) {
  auto player = std::make_shared<character>();
  player->id = 7;
  player->playfield = 950;
  player->position = {390, 0, 100};
  zone->characters[7] = player;
  zone->clients[7] = readyClient(7, nullptr, false);
  // Near across a cell border, far, and near but on another playfield.
  for (auto [id, playfield, x] : {std::tuple{1'000'000u, 950u, 210.0f}, std::tuple{1'000'001u, 950u, 10.0f},
                                  std::tuple{1'000'002u, 951u, 390.0f}}) {
    auto npc = addNPC(id, playfield, {x, 0, 100});
    // The simulation set is looked up through this cell index, so each NPC is filed under the cell
    // of its own position.
    zone->npcCells[npcCellOf(playfield, npc->position)][id] = npc;
  }
  auto simulated = simulationNPCs(*zone, now());
  // With the player at x = 390, the NPC at 210 is 180 away and is picked, while the one at 10 is
  // 380 away and is not. The one at 390 shares the player's coordinates but is on playfield 951.
  EXPECT_EQ(npcIDs(simulated), (std::set<std::uint32_t>{1'000'000}));
  EXPECT_EQ(zone->characters[1'000'000]->npcActiveUntil, now() + 900s);

  // The player leaves: the NPC stays active until its time ends.
  zone->clients.clear();
  // The earlier call set the end time to 900 s ahead, and without clients nothing extends it: the
  // NPC is still active at 899 s and gone at exactly 900 s.
  EXPECT_EQ(npcIDs(simulationNPCs(*zone, now() + 899s)), (std::set<std::uint32_t>{1'000'000}));
  EXPECT_TRUE(simulationNPCs(*zone, now() + 900s).empty());
}

}  // namespace
}  // namespace qv
