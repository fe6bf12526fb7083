// NPCs rebuilt from their rows when a zone wakes: presence, respawns, motion
// of fighters, outfits, corpses, damage contributors and saved copies; and
// the whole-world checkpoint over restored copies.
#include "world/npc_restore.hpp"

#include "database/npc_write.hpp"
#include "npc/npc_types.hpp"
#include "world/npc_state.hpp"
#include "zone_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The three groups differ in what content is filed under them: the fixed one has a spawn source
// but no species, the fighter's species has a combat profile, and the outfit group has worn items.
// Each test picks the group whose content it needs.
const std::string fixedGroup = "950/district/0/fixed/1";
const std::string fighterGroup = "950/district/0/fixed/2";
const std::string outfitGroup = "950/district/0/fixed/3";
constexpr std::uint32_t fighterSpecies = 12;
constexpr std::uint32_t outfitSpecies = 13;
constexpr std::array<NPCOutfitItem, 2> outfit = {NPCOutfitItem{.Template = 500, .Slot = 6},
                                                 NPCOutfitItem{.Template = 501, .Slot = 21}};

// The content tables hold plain pointers into this fixture's members, so the groups, items and
// monster must stay in place for as long as the zone may read them.
struct NPCRestoreTest : zoneTest {
  NPCFixedSpawnSource fixedSource;
  std::map<std::string, NPCGroup> groups;
  Item sword, coat;
  Monster outfitted;

  void SetUp() override {
    zoneTest::SetUp();
    zone->playfield = 950;
    fixedSource.Angles = {90, 0};
    groups[fixedGroup].FixedSource = &fixedSource;
    groups[fighterGroup].MonsterData = fighterSpecies;
    groups[fighterGroup].AppearanceStatus = "inferred_species";
    groups[outfitGroup].MonsterData = outfitSpecies;
    for (auto& [id, g] : groups) g.ID = id;
    // Taking addresses inside the map is sound because std::map never moves its nodes; a container
    // that relocates its elements would leave these pointers dangling.
    for (auto& [id, g] : groups) content.NPCGroups[id] = &g;
    // The second key matches the level 10 that stored() gives every NPC. A test that changes the
    // level would no longer find this profile.
    content.NPCCombatProfiles[fighterSpecies][10].Health = 500;
    // The first header word comes back as the Type of the restored item. The two qualities differ,
    // so a mix-up between the templates would show.
    sword.HeaderWords = {51022, 0, 0, 0};
    sword.Quality = 7;
    coat.HeaderWords = {51022, 0, 0, 0};
    coat.Quality = 9;
    content.ItemsByID[500] = &sword;
    content.ItemsByID[501] = &coat;
    content.NPCOutfits[outfitGroup] = NPCOutfitList(outfit);
    outfitted.Stats[64] = 4242;
    content.MonstersByData[outfitSpecies] = &outfitted;
  }

  // A living NPC's stored state in the zone's playfield.
  npcState stored(std::uint32_t id, const std::string& group) {
    // The position, home and destination are all the same point, so an NPC counts as home with
    // nowhere to walk unless a test moves it.
    npcState s;
    characterRecord& r = s.Character;
    r.Profile.ID = id;
    r.Profile.Name = "Stored " + std::to_string(id);
    r.Profile.Level = 10;
    r.Profile.Appearance.Breed = 1;
    r.Position.Playfield = 950;
    r.Position.Position = {100, 0, 100};
    r.Position.Rotation = {0, 0, 0, 1};
    r.Vitals.Health = 80;
    s.Definition = group;
    s.Present = true;
    s.Motion.Home = {100, 0, 100};
    s.Motion.Destination = {100, 0, 100};
    return s;
  }
  // A failed ASSERT here returns only from this helper, and the calling test runs on. The tally is
  // passed by pointer so that a test can store an NPC with no contributors at all.
  void store(const npcState& s, const contributorMap* tally = nullptr) {
    databaseWriteFn write([&](transaction& tx) { return writeNPCState(tx, s, tally); });
    ASSERT_FALSE(world.writer.commit(write));
  }
  std::shared_ptr<character> restoredNPC(std::uint32_t id) {
    // Looked up with find because operator[] would insert an empty entry into the zone being
    // checked.
    auto it = zone->characters.find(id);
    return it == zone->characters.end() ? nullptr : it->second;
  }
};

TEST_F(NPCRestoreTest, PresentNPCsJoinAndAbsentOnesKeepTheirCopies) {
  store(stored(1'000'000, fixedGroup));
  npcState waiting = stored(1'000'001, fixedGroup);
  // Both this NPC and the next are absent; only the respawn time separates one that is queued to
  // return from one that merely keeps its saved copy.
  waiting.Present = false;
  waiting.RespawnAt = now() + 90s;
  store(waiting);
  npcState gone = stored(1'000'002, fixedGroup);
  gone.Present = false;
  store(gone);
  npcState elsewhere = stored(1'000'003, fixedGroup);
  elsewhere.Character.Position.Playfield = 951;
  store(elsewhere);

  ASSERT_FALSE(restoreNPCs(*zone));
  ASSERT_TRUE(restoredNPC(1'000'000));
  EXPECT_TRUE(restoredNPC(1'000'000)->npc);
  EXPECT_EQ(restoredNPC(1'000'000)->npcDefinitionID, fixedGroup);
  EXPECT_EQ(zone->npcLocations.count(1'000'000), 1u) << "indexed for the simulation set";
  EXPECT_FALSE(restoredNPC(1'000'001));
  ASSERT_EQ(zone->npcRespawns.size(), 1u);
  EXPECT_EQ(zone->npcRespawns[0].npc->id, 1'000'001u);
  EXPECT_EQ(zone->npcRespawns[0].at, now() + 90s);
  EXPECT_FALSE(restoredNPC(1'000'002)) << "not present and not respawning";
  EXPECT_FALSE(restoredNPC(1'000'003)) << "another playfield";
  ASSERT_TRUE(zone->savedNPCs);
  // Four rows were stored, and the one in playfield 951 gets no copy.
  EXPECT_EQ(zone->savedNPCs->size(), 3u);
  EXPECT_EQ(zone->savedNPCs->at(1'000'002).State, gone) << "kept, so a checkpoint can decide its rows";
  for (const auto& [id, copy] : *zone->savedNPCs) {
    // The first save must fall from 20 seconds up to, but not including, 30 seconds from now.
    EXPECT_GE(copy.NextSave, now() + 20s) << id;
    EXPECT_LT(copy.NextSave, now() + 30s) << id;
  }
}

TEST_F(NPCRestoreTest, AFighterAwayFromHomeResumesReturningAndDoesNotRun) {
  npcState away = stored(1'000'000, fighterGroup);
  away.Character.Profile.MonsterData = fighterSpecies;
  // Thirty units from its home at x = 100. Returning is left unset in the row, so the restore has
  // to work it out from the distance.
  away.Character.Position.Position = {130, 0, 100};
  away.Character.Profile.Running = true;
  away.Motion.Moving = true;
  store(away);
  npcState home = stored(1'000'001, fighterGroup);
  home.Character.Profile.MonsterData = fighterSpecies;
  // The reverse case: the row says returning, but the NPC already stands at home, so the flag must
  // be cleared.
  home.Motion.Returning = true;
  store(home);
  npcState calm = stored(1'000'002, fixedGroup);  // no profile, not roaming: no motion
  calm.Character.Position.Rotation = {0, 0, 0, 1};
  store(calm);

  ASSERT_FALSE(restoreNPCs(*zone));
  auto fighter = restoredNPC(1'000'000);
  ASSERT_TRUE(fighter && fighter->motion && fighter->combatProfile);
  EXPECT_EQ(fighter->combatProfile->Health, 500u);
  EXPECT_TRUE(fighter->motion->returning);
  EXPECT_FALSE(fighter->motion->moving);
  EXPECT_FALSE(fighter->running);
  EXPECT_FALSE(restoredNPC(1'000'001)->motion->returning) << "already home";
  // Only the two fighters are listed; the calm NPC has no motion and stays out.
  ASSERT_EQ(zone->mobileNPCs[950].size(), 2u);
  auto standing = restoredNPC(1'000'002);
  EXPECT_FALSE(standing->motion);
  // The row holds the rotation {0, 0, 0, 1}, but the expected value is computed from the group's
  // source, whose angles are {90, 0}.
  EXPECT_EQ(standing->rotation, npcSpawnRotation(&groups[fixedGroup])) << "faces its fixed spawn";
}

TEST_F(NPCRestoreTest, AnOutfitReplacesTheItemsAndStoredProfessionAndStatsStay) {
  npcState dressed = stored(1'000'000, outfitGroup);
  dressed.Character.Profile.MonsterData = outfitSpecies;
  // Zeros are stored on purpose, to show that they are kept as values and not taken as missing and
  // filled in from the species.
  dressed.Character.Profile.Profession = 0;
  dressed.Character.Profile.Stats = characterStats{};
  store(dressed);
  store(stored(1'000'001, fixedGroup));

  ASSERT_FALSE(restoreNPCs(*zone));
  auto npc = restoredNPC(1'000'000);
  ASSERT_TRUE(npc->inventory);
  // Template and slot come from the outfit entry, type and quality from the item it names: entry
  // {500, 6} with the sword gives type 51022 and quality 7. The vector comparison also fixes the
  // order.
  EXPECT_EQ(npc->inventory->Items,
            (std::vector<ownedItem>{{.ID = 0, .Type = 51022, .Template = 500, .Quality = 7, .Slot = 6, .Count = 1},
                                    {.ID = 0, .Type = 51022, .Template = 501, .Quality = 9, .Slot = 21, .Count = 1}}));
  EXPECT_EQ(npc->headMesh, 4242u) << "taken from its species";
  EXPECT_EQ(npc->profession, 0) << "an NPC keeps its stored profession";
  EXPECT_EQ(npc->stats, characterStats{}) << "and its stats, zeros included";
  auto plain = restoredNPC(1'000'001);
  // Either no inventory or an empty one will do, since this group has no outfit.
  EXPECT_TRUE(!plain->inventory || plain->inventory->Items.empty());
}

TEST_F(NPCRestoreTest, CorpsesAndDamageContributorsComeBackWithTheSavedCopy) {
  npcState dead = stored(1'000'000, fixedGroup);
  dead.Character.Vitals.Health = 0;
  dead.HasCorpse = true;
  dead.Corpse = corpseState{.Looter = 3, .Team = 0, .Credits = 12, .ExpiresAt = now() + 60s, .LootOrder = 1};
  // Matches the larger tally entry, 70 against 30, and is stored as a field of its own beside the
  // tally.
  dead.LeadingContributor = damageContributor{3, 0};
  const contributorMap tally = {{damageContributor{3, 0}, 70}, {damageContributor{0, 9}, 30}};
  store(dead, &tally);

  ASSERT_FALSE(restoreNPCs(*zone));
  auto corpse = restoredNPC(1'000'000);
  // Zero health does not keep a present NPC out of the zone; it joins as a character carrying its
  // corpse.
  ASSERT_TRUE(corpse && corpse->corpse);
  EXPECT_EQ(corpse->corpse->credits, 12u);
  EXPECT_EQ(corpse->corpse->expiresAt, now() + 60s);
  EXPECT_TRUE(corpse->corpse->items.empty()) << "attached from their placements by the caller";
  ASSERT_EQ(zone->corpseExpiry.size(), 1u);
  EXPECT_EQ(corpse->leadingContributor, (damageContributor{3, 0}));
  EXPECT_EQ(corpse->damageContributors, tally);
  EXPECT_EQ(zone->savedNPCs->at(1'000'000).Contributors, tally);
}

TEST_F(NPCRestoreTest, TheWorldCheckpointOverUnchangedCopiesSubmitsNothingAndTakesTheActiveSet) {
  store(stored(1'000'000, fixedGroup));
  ASSERT_FALSE(restoreNPCs(*zone));
  // Copied by value before the checkpoint; a reference would compare the map with itself at the
  // end.
  const auto copies = *zone->savedNPCs;
  // A player standing by brings the NPC into the simulation set.
  auto player = std::make_shared<character>();
  player->id = 5;
  player->playfield = 950;
  // Ten units from the NPC at x = 100, well inside the simulation range. The client below shares
  // this id, which ties it to the character.
  player->position = {110, 0, 100};
  zone->characters[5] = player;
  zone->clients[5] = readyClient(5, nullptr, false);
  // Without a writer any submission would fail: success proves none was made.
  zone->databaseWriter = databaseWriter();
  ASSERT_FALSE(checkpointWorld(*zone, now(), {}));
  EXPECT_EQ(zone->activeNPCs, (std::set<std::uint32_t>{1'000'000}));
  EXPECT_EQ(*zone->savedNPCs, copies);
}

TEST_F(NPCRestoreTest, WithoutCopiesTheWorldCheckpointCommitsTheItemStore) {
  int writes = 0;
  // No NPCs are restored first, so the write goes through this callback. It must run exactly once,
  // with the checkpoint time already set on the store, and the empty error it returns counts as
  // success.
  ASSERT_FALSE(checkpointWorld(*zone, now(), [&](server&, itemStore& store) {
    ++writes;
    EXPECT_EQ(store.checkpointAt, now());
    return error();
  }));
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace qv
