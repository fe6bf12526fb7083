// The start of the simulation over the shipped world and its ordered stop:
// the start-up write, the zones woken at start, default characters made
// through the running world, and a stop whose database close fails.
#include "app/connection_seams.hpp"
#include "app/shutdown.hpp"
#include "app/world_build.hpp"
#include "simulation/zone_steps.hpp"
#include "simulation/startup_read.hpp"

#include "database/database_fixture.hpp"
#include "database/sql.hpp"
#include "session/synthetic_player.hpp"
#include "simulation/simulation.hpp"
#include "world/zone_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qv {
namespace {

struct Simulation : tempDirTest {
  worldDatabase w;
  std::unique_ptr<server> srv;

  // The server value over the shipped assets, before the stored world is read.
  void build() {
    auto migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    ASSERT_TRUE(migrations) << migrations.error();
    openDatabaseOptions options;
    options.migrations = *migrations;
    options.dataDir = (dir / "data").string();
    auto built = newServerBase(w, options, embeddedFiles().sub("assets"));
    ASSERT_TRUE(built) << built.error();
    srv = std::move(*built);
  }
  // The test binary runs without the game content, so the players' forms
  // are not checked against it.
  void load() {
    userLoadSteps steps = startupLoadSteps();
    steps.validateUser = [](server&, const userData&) { return error{}; };
    const error err = loadInitialState(*srv, steps);
    ASSERT_FALSE(err) << err;
  }

  // Stored players on playfields 705, 540 and 800 (each has a zone then); 1 owns pets.
  void addOwner() {
    const std::uint32_t playfields[] = {705, 540, 800};
    for (std::uint32_t id : {1u, 2u, 3u}) {
      ASSERT_FALSE(srv->db->exec("INSERT INTO characters (id, name, playfield, level) VALUES (?, ?, ?, 200)", id,
                                 "Owner" + std::to_string(id), playfields[id - 1]));
      ASSERT_FALSE(srv->db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
  }
  void addNPC(std::uint32_t id, std::uint32_t playfield) {
    ASSERT_FALSE(srv->db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, 'NPC', ?)", id, playfield));
    ASSERT_FALSE(srv->db->exec(
        "INSERT INTO npcs (id, definition, present, respawn_at, leading_contributor, leading_team, idle_roaming, "
        "home_x, home_y, home_z, destination_x, destination_y, destination_z, next_move, moving, returning_home, "
        "has_corpse, looter, loot_team, credits, expires_at) VALUES (?, 'x', 1, '2000-01-01 00:00:00', 0, 0, 0, "
        "0, 0, 0, 0, 0, 0, '2000-01-01 00:00:00', 0, 0, 0, 0, 0, 0, '2000-01-01 00:00:00')",
        id));
  }
  void addPet(std::uint32_t id, std::uint32_t playfield) {
    addNPC(id, playfield);
    ASSERT_FALSE(srv->db->exec(
        "INSERT INTO pets (npc_id, owner_id, program_id, expires_at) VALUES (?, 1, 7, '2100-01-01 00:00:00')", id));
  }
  // An NPC with a running nano effect.
  void addNanoTarget(std::uint32_t id, std::uint32_t playfield) {
    ASSERT_FALSE(srv->db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, 'NPC', ?)", id, playfield));
    ASSERT_FALSE(srv->db->exec(
        "INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns) "
        "VALUES (?, 7, 1, 1000, 1, 0)",
        id));
  }

  std::int64_t worldValue(const std::string& column) {
    auto v = srv->db->queryValue<std::int64_t>("SELECT " + column + " FROM world WHERE id = 1");
    EXPECT_TRUE(v) << v.error();
    return v ? v->value_or(-1) : -1;
  }

  void TearDown() override {
    if (srv) {
      const error err = shutdown(*srv, w);
      EXPECT_FALSE(err) << err;
    }
    tempDirTest::TearDown();
  }
};

TEST_F(Simulation, WithoutPopulationDefinitionsTheLoadedWorldIsWrittenOnceAtStart) {
  build();
  load();
  srv->populations.reset();
  ASSERT_EQ(worldValue("npcs_initialized"), 0);
  ASSERT_FALSE(startSimulation(*srv, simulationHooks()));
  EXPECT_EQ(worldValue("npcs_initialized"), 1);
  EXPECT_TRUE(srv->world);
  EXPECT_TRUE(srv->tasks);
}

TEST_F(Simulation, AStartWithSleepingPopulationsWritesNothingAndWakesThePetsPlayfield) {
  build();
  addOwner();
  load();
  std::mutex mu;
  std::vector<std::uint32_t> woken;
  worldHooks hooks;
  hooks.zone.activatePopulation = [&](server& zone) {
    std::lock_guard lock(mu);
    woken.push_back(zone.playfield);
    return error{};
  };
  // Stored after the load: a pet on 705, an NPC under a nano effect on 540;
  // an NPC without either on 800 stays asleep.
  addPet(1000005, 705);
  addNanoTarget(1000006, 540);
  addNPC(1000007, 800);
  ASSERT_FALSE(startSimulation(*srv, hooks));
  EXPECT_EQ(worldValue("npcs_initialized"), 0) << "sleeping populations are not written at start";
  std::lock_guard lock(mu);
  std::ranges::sort(woken);
  EXPECT_EQ(woken, (std::vector<std::uint32_t>{540, 705}));
}

TEST_F(Simulation, AFailedWakeUpStopsTheRuntimeAndJoinsItsStopError) {
  build();
  addOwner();
  load();
  addPet(1000005, 705);
  worldHooks hooks;
  hooks.zone.activatePopulation = [](server&) { return error("wake-up failed"); };
  const error err = startSimulation(*srv, hooks);
  EXPECT_EQ(err.message(), "wake-up failed");
  ASSERT_TRUE(srv->world);
  EXPECT_TRUE(srv->world->done.closed()) << "the runtime was stopped";
  EXPECT_FALSE(srv->tasks);
}

TEST_F(Simulation, ADefaultCharacterIsStoredAndRoutedBeforeItIsListed) {
  build();
  load();
  ASSERT_FALSE(startSimulation(*srv, simulationHooks()));
  const auto view = loginServicesOf(*srv);
  ASSERT_TRUE(view->createSyntheticPlayer);
  ASSERT_TRUE(view->placeSyntheticPlayer);
  // The store goes to the writer without blocking; the conversation hands
  // the stored character to the world before it lists it.
  const auto pending = view->createSyntheticPlayer(false);
  ASSERT_TRUE(pending) << "the creation starts without blocking";
  const auto made = pending->get();
  ASSERT_TRUE(made) << made.error();
  // The rows are stored.
  auto rows = srv->db->queryValue<std::int64_t>(
      "SELECT count(*) FROM characters JOIN players USING (id) WHERE id = ? AND playfield = 950", made->ID);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->value_or(0), 1);
  ASSERT_FALSE(view->placeSyntheticPlayer(*made));
  // The route leads to the zone that holds it.
  auto zone = owner(*srv->world, made->ID);
  ASSERT_TRUE(zone) << zone.error();
  ASSERT_TRUE(*zone);
  auto admitted = lookupRoute(*srv->world, made->ID, true);
  ASSERT_TRUE(admitted && *admitted == *zone);
  std::atomic<bool> held{false};
  struct look final : zoneCommand {
    std::uint32_t id;
    std::atomic<bool>* held;
    look(std::uint32_t i, std::atomic<bool>* h) : id(i), held(h) {}
    error execute(server& z) override {
      *held = z.characters.contains(id) && z.playfield == 950;
      return {};
    }
  };
  ASSERT_FALSE(sendZoneRequest(**zone, std::make_shared<look>(made->ID, &held), true));
  EXPECT_TRUE(held.load());
}

TEST_F(Simulation, AFailedDatabaseCloseStillClosesTheGeometryAndIsReportedInOrder) {
  build();
  load();
  ASSERT_FALSE(startSimulation(*srv, simulationHooks()));
  std::vector<std::string> order;
  serviceStops stops;
  stops.closeDatabase = [&](worldDatabase& db) {
    order.push_back("database");
    EXPECT_TRUE(srv->world->done.closed()) << "the world stops first";
    EXPECT_FALSE(closeDatabase(db));
    return error("database close failed");
  };
  stops.sceneGeometry = [&] {
    order.push_back("geometry");
    return error("geometry close failed");
  };
  const error err = shutdown(*srv, w, stops);
  EXPECT_EQ(order, (std::vector<std::string>{"database", "geometry"}));
  EXPECT_EQ(err.message(), "database close failed\ngeometry close failed");
  srv.reset();
}

}  // namespace
}  // namespace qv
