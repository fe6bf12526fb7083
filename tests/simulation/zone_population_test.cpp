// Population wake-up and hibernation, and the zone checkpoints, over a real
// world database file. The zone runs as a task on a manual clock; what a test
// asks of the zone state runs as a command on that task.
#include "simulation/zone_population.hpp"

#include "database/database_writer.hpp"
#include "world/npc_population.hpp"
#include "world/npc_state.hpp"
#include "world/npc_restore.hpp"
#include "world/simulation_checkpoint.hpp"
#include "simulation/zone_checkpoint.hpp"
#include "simulation/zone_loop.hpp"
#include "world/zone_runtime.hpp"

#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The same numbers stand as literals in the SQL texts, the expected log prefixes and the group ids
// below, so a change here has to be made there too.
constexpr std::uint32_t district = 4604;  // the playfield with a population
constexpr std::uint32_t empty = 4605;     // a known playfield without one

// Positions run along x from 100 in steps of 10, so three positions give x = 100, 110, 120 at y 5,
// z 200. Each group starts at the same point, which the dormant visit test relies on. A nonzero
// staticMesh makes a group that uses up ids but spawns no NPC.
NPCGroup group(std::string id, std::size_t positions, std::uint32_t staticMesh = 0) {
  NPCGroup g;
  g.ID = std::move(id);
  g.TemplateCode = g.ID;
  g.Name = "Grazer";
  g.MonsterData = 4321;
  g.StaticMesh = staticMesh;
  g.Appearance = 6 << 4;  // a creature: it roams
  g.Levels = {3, 4};
  // Both statuses are keys into the evidence tables that SetUp fills; a new status here needs an
  // entry there as well.
  g.PlacementStatus = "authored_point";
  g.AppearanceStatus = "inferred_species";
  for (std::size_t i = 0; i < positions; ++i) g.Positions.push_back({100.0f + 10 * i, 5, 200});
  return g;
}

// Tests build a server on the fixture's world, hand it to a runtime with start, and from then on
// reach its state through run, which executes on the zone task. The database is read and changed
// directly, beside the zone, to see what was really stored or to plant a difference.
class ZonePopulationTest : public zoneTest {
 protected:
  void SetUp() override {
    zoneTest::SetUp();
    // Two districts with groups of 3, 2 (static mesh) and 4 positions.
    NPCPlayfield& pf = content.ZoneFiles.emplace_back();
    pf.ID = district;
    pf.Districts.resize(2);
    pf.Districts[0].Name = "north";
    pf.Districts[0].Groups = {group("4604/district/0/a", 3), group("4604/district/0/rock", 2, 77)};
    pf.Districts[1].Name = "south";
    pf.Districts[1].Groups = {group("4604/district/1/b", 4)};
    // The list keeps a pointer to the element inside content.ZoneFiles, so that element must not
    // move or go away while the content is in use.
    content.NPCPlayfields.push_back(&pf);
    content.Playfields[district] = Playfield{};
    content.Playfields[empty] = Playfield{};
    content.NPCPopulationEvidence.AppearanceStatuses["inferred_species"].Confidence = "authored";
    content.NPCPopulationEvidence.PlacementStatuses["authored_point"].Confidence = "authored";
  }

  // The zone of `playfield`, its definitions prepared as at start.
  std::unique_ptr<server> zoneOf(std::uint32_t playfield) {
    // Preparation runs on the fixture's zone before emptyZone is given it. The check is an EXPECT
    // because ASSERT macros return without a value and cannot be used in a function that returns
    // one.
    EXPECT_FALSE(preparePopulations(*zone));
    auto z = emptyZone(*zone);
    z->playfield = playfield;
    return z;
  }

  // Ownership of the server passes to the runtime here. A test must not keep a pointer to it and
  // read it directly, since the zone task is working on it; run is the way in.
  std::shared_ptr<zoneRuntime> start(std::unique_ptr<server> z) {
    zoneSteps steps;
    addPopulationSteps(steps);
    return newZoneRuntime(std::move(z), steps);
  }
  // The error that f returns comes back as the result, so a command can report a failed condition
  // with errorf. Callers capture their locals by reference and read them straight after the call,
  // which relies on f having finished by then.
  static error run(zoneRuntime& rt, std::function<error(server&)> f, bool observe = true) {
    return sendZoneRequest(rt, std::make_shared<zoneFn>(std::move(f)), observe);
  }
  // Closing the signal asks the task to end, and the wait lasts until it has. Read stopError after
  // this call, not before.
  static void stop(zoneRuntime& rt) {
    rt.stopping.close();
    rt.done.wait();
  }
  // The NPC ids the zone holds.
  static std::vector<std::uint32_t> npcIDsOf(zoneRuntime& rt) {
    // The ids come in the iteration order of the characters, and callers compare them unsorted
    // with the ascending districtIDs, so that container has to iterate by id.
    std::vector<std::uint32_t> ids;
    EXPECT_FALSE(run(rt, [&](server& z) {
      for (const auto& [id, c] : z.characters)
        if (c->npc) ids.push_back(id);
      return error{};
    }));
    return ids;
  }
  static bool loaded(zoneRuntime& rt) {
    bool out = false;
    EXPECT_FALSE(run(rt, [&](server& z) {
      out = z.populationLoaded;
      return error{};
    }));
    return out;
  }
  // A zone of a world without definitions (awake from the start) holding
  // one NPC that was never stored, so every checkpoint wants to write it.
  std::unique_ptr<server> zoneWithUnstoredNPC() {
    auto z = emptyZone(*zone);
    z->playfield = empty;
    // The id lies well outside districtIDs, and no population is prepared for this zone, so the
    // NPC is known to the zone alone and its first checkpoint has to insert it.
    auto npc = std::make_shared<character>();
    npc->id = 1'000'100;
    npc->npc = true;
    npc->playfield = empty;
    qv::addNPC(*z, npc);
    return z;
  }
  // On the zone task: waits for the writer's answer to the checkpoint in
  // flight, if the zone has not taken it yet, and finishes it.
  static void finishInFlight(server& z) {
    // Blocking on the answer inside the command lets the same command look at the applied result.
    // If the zone has already taken the answer, there is nothing to wait for and the call does
    // nothing.
    if (z.zone->checkpointDone) finishCheckpoint(*z.zone, z, z.zone->checkpointDone->get());
  }
  int storedNPCs(std::uint32_t playfield) {
    // The join leaves out characters without an npcs row, so a player standing in the playfield
    // would not be counted.
    return count(fmt::format("SELECT COUNT(*) FROM characters JOIN npcs USING(id) WHERE playfield={}", playfield));
  }

  // Ids count up from 1,000,000 over every position in district and group order: the first group
  // takes 0 to 2, the static mesh 3 and 4, the southern group 5 to 8. The mesh's two are skipped
  // here, which leaves seven of the nine.
  const std::vector<std::uint32_t> districtIDs{1'000'000, 1'000'001, 1'000'002, 1'000'005,
                                               1'000'006, 1'000'007, 1'000'008};
};

TEST_F(ZonePopulationTest, PreparationNumbersTheSpawnPositionsAndRaisesTheLastNPCID) {
  ASSERT_FALSE(preparePopulations(*zone));
  std::vector<std::uint32_t> owned;
  for (const auto& [id, playfield] : zone->npcOwners) {
    EXPECT_EQ(playfield, district) << id;
    owned.push_back(id);
  }
  EXPECT_EQ(owned, districtIDs) << "the static mesh's ids 1,000,003 and 1,000,004 have no owner";
  // Nine positions, mesh included, move the counter from 1,000,000 to 1,000,009, one past the
  // highest id a position uses. The world row must hold the same value, or ids given out after a
  // restart could collide with spawns.
  EXPECT_EQ(zone->nextNPC, 1'000'009u);
  EXPECT_EQ(count("SELECT last_npc_id FROM world"), 1'000'009);

  std::vector<std::uint32_t> spawned;
  for (const auto& npc : spawns(*zone, zone->populations->playfields.at(district))) {
    spawned.push_back(npc->id);
    EXPECT_EQ(npc->playfield, district);
  }
  EXPECT_EQ(spawned, districtIDs);

  // Never lowered; a stored NPC's own playfield wins.
  ASSERT_FALSE(db->exec("UPDATE world SET last_npc_id = 2000000"));
  // 1,000,001 is a spawn id of playfield 4604, but this row puts it in 4605. The npcs row that
  // follows makes it a stored NPC; its values must match npcColumns() in number and order.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, playfield) VALUES (1000001, 4605)"));
  ASSERT_FALSE(db->exec(fmt::format("INSERT INTO npcs (id, {}) SELECT 1000001, {}", npcColumns(),
                                    "'d', 1, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0, 0, 0, 0, 0, '', 0")));
  // Dropping the earlier result makes the second call prepare again from the content and the
  // changed rows.
  zone->populations.reset();
  ASSERT_FALSE(preparePopulations(*zone));
  EXPECT_EQ(count("SELECT last_npc_id FROM world"), 2'000'000);
  EXPECT_EQ(zone->npcOwners.at(1'000'001), empty);
}

TEST_F(ZonePopulationTest, FirstWakeStoresTheSpawnsAndTheSecondRestores) {
  auto rt = start(zoneOf(district));
  EXPECT_FALSE(loaded(*rt));
  // The activation is sent as a request of its own, and its error is the outcome of the wake. Up
  // to here the zone runs without its NPCs.
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  EXPECT_TRUE(loaded(*rt));
  EXPECT_EQ(npcIDsOf(*rt), districtIDs);
  EXPECT_EQ(storedNPCs(district), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npc_populations WHERE playfield = 4604"), 1);
  // The seven saved copies in memory must match the seven stored rows, since later checkpoints
  // compare against them.
  EXPECT_FALSE(
      run(*rt, [](server& z) { return z.savedNPCs && z.savedNPCs->size() == 7 ? error{} : errorf("copies"); }));

  // Asleep again, and a row changed behind its back: the next wake restores
  // what is stored instead of spawning over it.
  EXPECT_FALSE(run(*rt, [&](server& z) {
    // The tick is passed in, so the zone can be put to sleep without moving the clock. The result
    // has three outcomes: an error, true for asleep, and false for still awake, which the next
    // line turns into a failure.
    auto slept = hibernate(*z.zone, z, z.zone->lastOccupied + hibernationDelay);
    return !slept ? slept.error() : *slept ? error{} : errorf("still awake");
  }));
  EXPECT_TRUE(npcIDsOf(*rt).empty());
  // Spawning again would write the content's name, Grazer, over this one. The name surviving the
  // second wake shows that the rows were read instead.
  ASSERT_FALSE(db->exec("UPDATE characters SET name = 'Moved' WHERE id = 1000000"));
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  EXPECT_TRUE(loaded(*rt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE name = 'Moved'"), 1);
  EXPECT_EQ(storedNPCs(district), 7);
  stop(*rt);
  EXPECT_FALSE(rt->stopError);
}

TEST_F(ZonePopulationTest, APlayfieldWithoutADefinitionIsRecordedAsStored) {
  auto rt = start(zoneOf(empty));
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  EXPECT_TRUE(loaded(*rt));
  // The row in npc_populations marks the playfield as stored even with no NPCs to write, so an
  // empty population can be told from one that was never woken.
  EXPECT_EQ(count("SELECT COUNT(*) FROM npc_populations WHERE playfield = 4605"), 1);
  stop(*rt);
}

TEST_F(ZonePopulationTest, AFailedWakeLeavesTheZoneAsleepAndUnchanged) {
  // The population row is written with the NPCs: refusing it refuses them.
  ASSERT_FALSE(
      db->exec("CREATE TRIGGER refuse BEFORE INSERT ON npc_populations BEGIN "
               "SELECT RAISE(ABORT, 'population refused'); END"));
  auto rt = start(zoneOf(district));
  // The trigger's own text must come through in the error, which shows that the wake failed at the
  // population row and not earlier. No NPC rows may remain either, so they have to share a
  // transaction with that row.
  error err = sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false);
  EXPECT_NE(err.message().find("population refused"), std::string::npos) << err;
  EXPECT_FALSE(loaded(*rt));
  EXPECT_TRUE(npcIDsOf(*rt).empty());
  EXPECT_EQ(storedNPCs(district), 0);

  // A corpse item whose corpse did not come back fails the wake.
  ASSERT_FALSE(db->exec("DROP TRIGGER refuse"));
  EXPECT_FALSE(run(*rt, [](server& z) {
    // The corpse id is one of the district's own spawn ids, so what is missing is a corpse under
    // that id and not the id itself.
    z.itemPlacements[5].Corpse = 1'000'002;
    return error{};
  }));
  // Getting a different error this time also shows that the first failure did not stop the zone
  // from trying to wake again.
  err = sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false);
  EXPECT_EQ(err.message(), "item 5 has no restored corpse 1000002");
  EXPECT_FALSE(loaded(*rt));
  EXPECT_TRUE(npcIDsOf(*rt).empty());
  stop(*rt);
}

TEST_F(ZonePopulationTest, DormantNPCsAreVisitedWithoutWakingTheZone) {
  auto rt = start(zoneOf(district));
  struct seen {
    std::uint32_t id;
    std::string name;
    bool alive;
    vec3 at;
    bool operator==(const seen&) const = default;
  };
  auto visitAll = [&] {
    std::vector<seen> out;
    EXPECT_FALSE(run(*rt, [&](server& z) {
      return visitDormantNPCs(z, [&](std::uint32_t id, std::string_view name, bool alive, const vec3& at) {
        // The name arrives as a view, so it is copied into a string that can outlive the callback.
        out.push_back({id, std::string(name), alive, at});
      });
    }));
    return out;
  };
  // Never stored: what the content spawns, alive at the spawn positions.
  const auto fromContent = visitAll();
  ASSERT_EQ(fromContent.size(), 7u);
  EXPECT_EQ(fromContent[0], (seen{1'000'000, "Grazer", true, {100, 5, 200}}));
  // Index 3 is id 1,000,005 because the mesh's two ids are passed over. It is the first position
  // of the southern group, hence the same coordinates as index 0.
  EXPECT_EQ(fromContent[3], (seen{1'000'005, "Grazer", true, {100, 5, 200}}));
  EXPECT_FALSE(loaded(*rt));

  // Stored: the rows marked present.
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  EXPECT_FALSE(run(*rt, [&](server& z) {
    auto slept = hibernate(*z.zone, z, z.zone->lastOccupied + hibernationDelay);
    return !slept ? slept.error() : error{};
  }));
  // One NPC is made absent and another dead, to tell the two apart: the absent one drops out,
  // leaving six of seven, while the dead one is still visited with alive false.
  ASSERT_FALSE(db->exec("UPDATE npcs SET present = 0 WHERE id = 1000001"));
  ASSERT_FALSE(db->exec("UPDATE characters SET health = 0 WHERE id = 1000002"));
  auto stored = visitAll();
  // Sorted by id, because the order in which stored rows are visited is not part of what is
  // tested.
  std::ranges::sort(stored, {}, &seen::id);
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[0].id, 1'000'000u);
  EXPECT_TRUE(stored[0].alive);
  EXPECT_EQ(stored[1].id, 1'000'002u);
  EXPECT_FALSE(stored[1].alive);
  EXPECT_FALSE(loaded(*rt));
  stop(*rt);
}

TEST_F(ZonePopulationTest, WhatKeepsAZoneAwake) {
  auto rt = start(zoneOf(district));
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  // Each case sets up one reason to stay awake and returns the tick to try. Apart from the last,
  // the tick is exactly at the delay, when an unoccupied zone would sleep, so the arranged state
  // alone decides. The last is one nanosecond short and pins the boundary.
  const std::vector<std::pair<const char*, std::function<wallTime(server&)>>> cases = {
      {"a pet awaiting expiry",
       [](server& z) {
         z.petExpiry.push_back(z.characters.at(1'000'000));
         return z.zone->lastOccupied + hibernationDelay;
       }},
      {"an NPC under a running nano",
       [](server& z) {
         z.characters.at(1'000'001)->activeNanos.push_back(activeNano{});
         return z.zone->lastOccupied + hibernationDelay;
       }},
      {"a connected client",
       [](server& z) {
         z.clients[3] = std::make_shared<worldClient>();
         return z.zone->lastOccupied + hibernationDelay;
       }},
      {"less than 300 s", [](server& z) { return z.zone->lastOccupied + hibernationDelay - 1ns; }},
  };
  for (const auto& [name, arrange] : cases) {
    EXPECT_FALSE(run(*rt, [&](server& z) {
      const wallTime tick = arrange(z);
      auto slept = hibernate(*z.zone, z, tick);
      // The state is undone within the same command, before the result is looked at, so neither a
      // tick of the zone nor the next case meets it.
      z.petExpiry.clear();
      z.characters.at(1'000'001)->activeNanos.clear();
      z.clients.clear();
      if (!slept) return slept.error();
      return *slept ? errorf("slept with {}", name) : error{};
    })) << name;
  }
  EXPECT_EQ(npcIDsOf(*rt), districtIDs);
  stop(*rt);
}

TEST_F(ZonePopulationTest, AnUnoccupiedZoneSleepsAfterItsFinalCheckpoint) {
  auto rt = start(zoneOf(district));
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  // A change that only the final checkpoint stores.
  EXPECT_FALSE(run(*rt, [](server& z) {
    z.characters.at(1'000'005)->health = 1;
    // The fight entry does not hold the zone awake. It is there so that the check after
    // hibernation can see it cleared along with the NPCs.
    z.fighting[1'000'005] = z.characters.at(1'000'005);
    return error{};
  }));
  clk.advance(hibernationDelay);  // one tick runs, due 1 s after the wake
  EXPECT_TRUE(loaded(*rt));
  clk.advance(1s);  // due 301 s after the last occupation
  EXPECT_FALSE(loaded(*rt));
  EXPECT_TRUE(npcIDsOf(*rt).empty());
  // The saved copies must go as a whole, not just become an empty map, and no cell or fight may
  // still refer to an NPC that is gone.
  EXPECT_FALSE(run(*rt, [](server& z) {
    return !z.savedNPCs && z.npcCells.empty() && z.fighting.empty() ? error{} : errorf("NPC state kept");
  }));
  EXPECT_EQ(count("SELECT health FROM characters WHERE id = 1000005"), 1);
  stop(*rt);
  EXPECT_FALSE(rt->stopError) << "a sleeping zone's final checkpoint does nothing";
}

TEST_F(ZonePopulationTest, AFailedFinalCheckpointKeepsTheNPCsAndIsLogged) {
  logCapture log("zone_final_checkpoint");
  auto z = zoneOf(district);
  auto rt = start(std::move(z));
  ASSERT_FALSE(sendZoneRequest(*rt, std::make_shared<zoneActivatePopulation>(), false));
  // Created after the wake, so that storing the spawns is not refused. It acts on updates, and the
  // health change below gives the final checkpoint a row to update.
  ASSERT_FALSE(
      db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON characters BEGIN "
               "SELECT RAISE(ABORT, 'disk full'); END"));
  EXPECT_FALSE(run(*rt, [](server& z) {
    z.characters.at(1'000'005)->health = 1;
    return error{};
  }));
  clk.advance(hibernationDelay);
  EXPECT_TRUE(loaded(*rt));
  clk.advance(1s);
  // By now the delay has passed, so the zone is awake because its checkpoint failed, not because
  // it is too early. Sleeping here would lose the change to 1,000,005.
  EXPECT_TRUE(loaded(*rt));
  EXPECT_EQ(npcIDsOf(*rt), districtIDs);
  const auto lines = log.lines();
  const bool logged = std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("Zone 4604 hibernation: zone 4604 final checkpoint: ") && l.ends_with("disk full");
  });
  EXPECT_TRUE(logged) << fmt::format("{}", fmt::join(lines, "\n"));
  // Removed before the stop, so that writes made while stopping are not refused as well.
  ASSERT_FALSE(db->exec("DROP TRIGGER refuse"));
  stop(*rt);
}

// The saved-copy rule of checkpoint application, one row per case.
TEST_F(ZonePopulationTest, CheckpointsReplaceOnlyTheCopiesTheyWerePreparedFrom) {
  // Health is what tells the copies apart in the table below: 10 for the one prepared from, 20 for
  // the one the checkpoint wrote, 30 for a newer one.
  auto copy = [&](std::uint32_t health, std::optional<contributorMap> contributors = std::nullopt) {
    savedNPC s;
    s.State.Character.Vitals.Health = health;
    s.Contributors = std::move(contributors);
    s.NextSave = now() + 20s;
    return s;
  };
  // zoneHolds is the zone's copy when the checkpoint is applied, previous the copy seen at
  // preparation, and after the expected result. With removed set, the checkpoint deletes the NPC
  // instead of saving b.
  struct row {
    const char* name;
    std::optional<savedNPC> zoneHolds, previous;
    bool removed;
    std::optional<savedNPC> after;
  };
  const savedNPC a = copy(10), b = copy(20), newer = copy(30);
  const std::vector<row> rows = {
      {"new to both", std::nullopt, std::nullopt, false, b},
      {"unchanged since preparation", a, a, false, b},
      {"replaced by an item write meanwhile", newer, a, false, newer},
      {"absent and empty contributors match", copy(10, contributorMap{}), a, false, b},
      {"other contributors", copy(10, contributorMap{{{7, 0}, 5}}), a, false, copy(10, contributorMap{{{7, 0}, 5}})},
      {"removed, unchanged", a, a, true, std::nullopt},
      {"removed, replaced meanwhile", newer, a, true, newer},
  };
  for (const auto& r : rows) {
    // A fresh empty map for each row, so that no copy is carried over from the one before.
    zone->savedNPCs.emplace();
    if (r.zoneHolds) (*zone->savedNPCs)[1] = *r.zoneHolds;
    std::map<std::uint32_t, savedNPC> previous, saved;
    std::vector<std::uint32_t> removed;
    if (r.previous) previous[1] = *r.previous;
    if (r.removed) {
      removed.push_back(1);
    } else {
      saved[1] = b;
    }
    // The copy is replaced or erased if the zone still holds what the checkpoint was prepared
    // from. Holding 10 against a previous 10 gives 20; holding 30 against 10 stays 30, because
    // overwriting it would make the zone forget a later write.
    applyNPCCheckpoint(*zone, previous, saved, removed);
    const auto it = zone->savedNPCs->find(1);
    const std::optional<savedNPC> after = it == zone->savedNPCs->end() ? std::nullopt : std::optional(it->second);
    EXPECT_EQ(after, r.after) << r.name;
  }
}

TEST_F(ZonePopulationTest, ACheckpointThatMeetsAFullWriterQueueIsRetriedLater) {
  auto z = zoneWithUnstoredNPC();
  auto rt = start(std::move(z));
  // An empty command: its answer shows that the zone task is running before the clock is moved.
  ASSERT_FALSE(run(*rt, [](server&) { return error{}; }));

  // Hold the writer on one write and fill its queue behind it.
  qv::signal release, holding;
  auto hold = std::make_shared<databaseWriteFn>([&](transaction&) {
    holding.close();
    release.wait();
    return error{};
  });
  std::vector<reply<error>> queued{world.writer.submit(hold)};
  // Waiting until the writer is inside the held write means that it no longer takes a place in the
  // queue. The loop's queueCapacity writes then fill the queue exactly, and the zone's checkpoint
  // finds no room.
  holding.wait();
  for (std::size_t i = 0; i < databaseWriter::queueCapacity; ++i) {
    queued.push_back(world.writer.submit(std::make_shared<databaseWriteFn>([](transaction&) { return error{}; })));
  }
  clk.advance(1s);
  EXPECT_FALSE(run(*rt, [](server& z) {
    return z.zone->checkpointDone || z.savedNPCs ? errorf("checkpoint taken") : error{};
  })) << "skipped, nothing in flight";
  release.close();
  // Every queued write is waited for, so the queue is empty again before the next tick tries its
  // checkpoint.
  for (const auto& r : queued) EXPECT_FALSE(r.get());

  clk.advance(1s);
  EXPECT_FALSE(run(*rt, [](server& z) {
    finishInFlight(z);
    return z.savedNPCs && z.savedNPCs->contains(1'000'100) ? error{} : errorf("not applied");
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs WHERE id = 1000100"), 1);
  stop(*rt);
}

TEST_F(ZonePopulationTest, AFailedPeriodicCheckpointAppliesNothingAndIsLogged) {
  logCapture log("zone_checkpoint");
  auto z = zoneWithUnstoredNPC();
  // The zone's NPC has no row yet, so its checkpoint must insert into npcs and meets the trigger.
  ASSERT_FALSE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON npcs BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto rt = start(std::move(z));
  ASSERT_FALSE(run(*rt, [](server&) { return error{}; }));
  clk.advance(1s);
  EXPECT_FALSE(run(*rt, [](server& z) {
    finishInFlight(z);
    // This zone starts without saved copies, so finding them here would mean that the failed
    // checkpoint was applied.
    return z.savedNPCs ? errorf("applied") : error{};
  }));
  // Read after the command above, because the failure is not dealt with until the checkpoint has
  // been finished.
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(
      lines, [](const std::string& l) { return l.starts_with("Zone 4605 checkpoint: ") && l.ends_with("disk full"); }));
  ASSERT_FALSE(db->exec("DROP TRIGGER refuse"));
  stop(*rt);
}

}  // namespace
}  // namespace qv
