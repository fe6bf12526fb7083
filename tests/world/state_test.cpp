// The zone state records: the default explorer character, a new client, new
// zones, and the conversions between a live character and its stored record.
#include "world/state.hpp"

#include "world/character_record.hpp"
#include "world/character_stats.hpp"

#include "gamedata/npc_combat.hpp"
#include "npc/npc_types.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

statContent breedTables() {
  statContent t;
  t.breedBase[1] = {6, 6, 6, 6, 6, 6};
  t.breedBase[2] = {3, 3, 10, 3, 3, 3};
  t.professions[1] = {};
  return t;
}

class StateTest : public ::testing::Test {
 protected:
  const statContent t = breedTables();
};

TEST_F(StateTest, NPCStatsComeFromTheCombatProfile) {
  character npc;
  npc.id = 1'000'001;
  npc.npc = true;
  npc.appearance = 2 << 4;
  EXPECT_EQ(maximumHealth(t, npc), 100u);
  EXPECT_EQ(baseStats(t, npc), defaultCharacterStats(t, 2));

  auto profile = std::make_shared<NPCCombatProfile>();
  profile->Health = 2500;
  profile->Skills = {{155, 320}};
  npc.combatProfile = profile;
  EXPECT_EQ(maximumHealth(t, npc), 2500u);
  EXPECT_EQ(baseStats(t, npc).Speed.EvadeClose, 320);
  EXPECT_EQ(baseStats(t, npc).Speed.DodgeRanged, 5);
  // Trained stats of its own win over the profile.
  npc.stats.Speed.EvadeClose = 7;
  EXPECT_EQ(baseStats(t, npc).Speed.EvadeClose, 7);
}

TEST_F(StateTest, CharactersCopyTheirBoxedState) {
  // A feature changes a copy and installs it after the write: the copy must
  // not share mutable state with the live character.
  struct sample {
    int value = 1;
  };
  box<sample> a = box<sample>::of();
  box<sample> b = a;
  b->value = 2;
  EXPECT_EQ(a->value, 1);
  box<sample> moved = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(moved->value, 2);
  a = box<sample>();
  EXPECT_FALSE(a);
}

TEST_F(StateTest, NewClientIsLoadingAndNotReady) {
  worldClient c;
  EXPECT_TRUE(c.loading);
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.id, 0u);
  EXPECT_FALSE(c.target);
}

TEST_F(StateTest, NewZonesOwnTheirCityDoors) {
  worldServices services;
  services.baseURL = "/game";
  services.worldPort = 7502;
  services.cityDoors = std::make_shared<std::map<doorOrigin, bool>>(std::map<doorOrigin, bool>{{{4001, 7}, false}});
  const wallTime started = wallTime(std::chrono::seconds(1'900'000'000));
  auto a = newZone(services, 48600, started, 3, started + std::chrono::minutes(5));
  auto b = newZone(services, 48600, started, 3, started + std::chrono::minutes(5));
  (*a->cityDoors)[{4001, 7}] = true;
  EXPECT_FALSE(b->cityDoors->at({4001, 7}));
  EXPECT_FALSE(services.cityDoors->at({4001, 7}));

  EXPECT_EQ(a->baseURL, "/game");
  EXPECT_EQ(a->worldPort, 7502);
  EXPECT_EQ(a->gameSeconds, 48600);
  EXPECT_EQ(a->clockStarted, started);
  EXPECT_EQ(a->weather, 3);
  EXPECT_EQ(a->weatherUntil, started + std::chrono::minutes(5));
  EXPECT_EQ(a->playfield, 0u);
  EXPECT_FALSE(a->populationLoaded);
  EXPECT_FALSE(a->world);
  EXPECT_EQ(a->zone, nullptr);
  EXPECT_TRUE(a->characters.empty());
  EXPECT_EQ(a->nextCharacter, 0u);

  // Absent stays absent: no population definitions, no doors.
  auto c = newZone(worldServices{}, 0, wallTime{}, 0, wallTime{});
  EXPECT_FALSE(c->cityDoors);
  EXPECT_FALSE(c->populations);
}

characterRecord storedRecord(const statContent& t) {
  characterRecord r;
  r.Profile.ID = 17;
  r.Profile.Name = "Mira";
  r.Profile.Title = "Scout";
  r.Profile.Appearance = unpackAppearance(0x2A25);  // breed 2
  r.Profile.HeadMesh = 40;
  r.Profile.Height = 180;
  r.Profile.MonsterData = 9;
  r.Profile.Level = 12;
  r.Profile.Experience = 300;
  r.Profile.InsuredExperience = 100;
  r.Profile.Profession = 5;
  r.Profile.Stats = defaultCharacterStats(t, 2);
  r.Profile.Stats.Body.BodyDevelopment = 40;
  r.Profile.Running = true;
  r.Profile.BrowserTokenHash = "hash";
  r.Profile.ResurrectionTerminal = 3;
  r.Profile.ImplantChangesUntil = wallTime(std::chrono::seconds(1'900'000'100));
  r.Position = storedPosition{.Playfield = 705,
                              .Position = {960, 16.5f, 510},
                              .Rotation = {0, 0.6f, 0, 0.8f},
                              .ReturnPlayfield = 550,
                              .ReturnDoor = 4};
  r.Vitals = playerVitals{.Health = 20,
                          .Nano = 11,
                          .NanoReserved = 2,
                          .Sitting = true,
                          .AggDef = -50,
                          .RechargeUntil = wallTime(std::chrono::seconds(1'900'000'001)),
                          .NanoRechargeUntil = wallTime(std::chrono::seconds(1'900'000'002)),
                          .RegenerationAt = wallTime(std::chrono::seconds(1'900'000'003)),
                          .RegenerationSeconds = 6,
                          .ResurrectionShock = 2500};
  return r;
}

TEST_F(StateTest, RecordRoundTrip) {
  // Each case changes the stored record and says what comes back.
  struct roundTrip {
    const char* name;
    void (*stored)(characterRecord&);
    void (*expected)(characterRecord&);
  } cases[] = {
      {"as stored", [](characterRecord&) {}, [](characterRecord&) {}},
      {"profession 0 returns as 1", [](characterRecord& r) { r.Profile.Profession = 0; },
       [](characterRecord& r) { r.Profile.Profession = 1; }},
      {"empty stats return as the breed defaults", [](characterRecord& r) { r.Profile.Stats = {}; },
       [](characterRecord& r) { r.Profile.Stats = defaultCharacterStats(breedTables(), 2); }},
      {"a door without a playfield is dropped",
       [](characterRecord& r) {
         r.Position.ReturnPlayfield = 0;
         r.Position.ReturnDoor = 5;
       },
       [](characterRecord& r) {
         r.Position.ReturnPlayfield = 0;
         r.Position.ReturnDoor = 0;
       }},
      {"door 0 of a playfield is kept", [](characterRecord& r) { r.Position.ReturnDoor = 0; },
       [](characterRecord& r) { r.Position.ReturnDoor = 0; }},
  };
  for (const auto& c : cases) {
    characterRecord stored = storedRecord(t);
    c.stored(stored);
    characterRecord expected = storedRecord(t);
    c.expected(expected);
    character live = characterFromRecord(t, stored);
    EXPECT_EQ(record(t, live), expected) << c.name;
    // The snapshots hold what the database holds, so the next save writes
    // whatever was normalised.
    EXPECT_EQ(live.savedProfile, stored.Profile) << c.name;
    EXPECT_EQ(live.savedPosition, editor(stored.Position)) << c.name;
    EXPECT_EQ(live.savedVitals, stored.Vitals) << c.name;
  }

  character live = characterFromRecord(t, storedRecord(t));
  EXPECT_EQ(live.returnDoor, (doorOrigin{550, 4}));
  EXPECT_EQ(live.appearance, 0x2A25);
  EXPECT_EQ(live.health, 20u);  // the stored vitals, not the maximum
  EXPECT_EQ(live.resurrectionTerminal, 3u);

  // A profession below 2 is stored as 1 whatever the live value.
  character c;
  c.id = 3;
  c.appearance = 789;  // breed 1
  c.profession = 0;
  EXPECT_EQ(profile(t, c).Profession, 1);
  // Empty live stats are stored as the breed defaults.
  c.stats = {};
  EXPECT_EQ(profile(t, c).Stats, defaultCharacterStats(t, 1));
}

// The index of who holds a trace of whom: the holders of each kind of trace
// are found, a team's share is no trace of its dealer, what no longer holds
// is dropped when looked at, and a sweep keeps the index within twice what
// holds however many stale entries pile up.
TEST_F(StateTest, TheTraceIndexFindsTheHoldersAndDropsWhatNoLongerHolds) {
  server zone;
  const auto add = [&](std::uint32_t id) {
    auto c = std::make_shared<character>();
    c->id = id;
    zone.characters[id] = c;
    return c;
  };
  auto debuffed = add(1);
  debuffed->activeNanos = {activeNano{.program = 300, .caster = 7}, activeNano{.program = 301, .caster = 1}};
  add(2)->damageContributors[{7, 0}] = 40;
  add(3)->followTarget = 7;
  auto corpse = add(1'000'001);
  corpse->npc = true;
  corpse->corpse = box<npcCorpse>::of();
  corpse->corpse->looter = 7;
  auto team = add(4);
  team->damageContributors[{7, 5}] = 40;
  team->leadingContributor = {7, 5};
  add(5);
  EXPECT_FALSE(tracesNoted(zone));
  for (const auto& [id, c] : zone.characters) noteTraces(zone, *c);
  EXPECT_TRUE(tracesNoted(zone));
  EXPECT_EQ(traceHoldersOf(zone, {7}), (std::set<std::uint32_t>{1, 2, 3, 1'000'001}));
  EXPECT_TRUE(traceHoldersOf(zone, {1}).empty()) << "a nano of its own is no trace";

  // Traces that went without a word, and a holder that left the zone.
  debuffed->activeNanos.clear();
  zone.characters.erase(3);
  EXPECT_EQ(traceHoldersOf(zone, {7}), (std::set<std::uint32_t>{2, 1'000'001}));
  EXPECT_EQ(zone.traceEntries, 2u);
  // 7 deleted: its traces go, then its entries.
  zone.characters.at(2)->damageContributors.clear();
  corpse->corpse->looter = 0;
  forgetTraces(zone, {7});
  EXPECT_TRUE(zone.traceHolders.empty());
  EXPECT_EQ(zone.traceEntries, 0u);

  // Many casters whose nanos ended unseen: the sweeps keep what holds.
  for (std::uint32_t caster = 100; caster < 20'000; ++caster) {
    debuffed->activeNanos = {activeNano{.program = 300, .caster = caster}};
    noteTraces(zone, *debuffed);
  }
  EXPECT_LE(zone.traceEntries, 2 * 4096u);
  EXPECT_TRUE(tracesNoted(zone));
  EXPECT_EQ(traceHoldersOf(zone, {19'999}), (std::set<std::uint32_t>{1}));
}

}  // namespace
}  // namespace qv
