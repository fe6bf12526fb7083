// The composition root's wiring: the login's view of the server and the
// order of the stop.
#include "app/connection_seams.hpp"
#include "app/shutdown.hpp"

#include "database/database.hpp"
#include "database/world_fixture.hpp"
#include "simulation/simulation.hpp"
#include "world/state.hpp"

#include "task/service_tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using StartUp = worldTest;

TEST_F(StartUp, TheServersViewCarriesItsServicesAndMakesDefaultCharactersThroughItsWriter) {
  // Without a database the view has none and makes no default characters.
  const std::unique_ptr<server> bare = newServer();
  const auto none = loginServicesOf(*bare);
  EXPECT_FALSE(none->db);
  EXPECT_FALSE(none->createSyntheticPlayer);
  // Admissions do not depend on the database, and the view must carry the server's own rather than
  // a second set.
  ASSERT_TRUE(none->admissions);
  EXPECT_EQ(none->admissions, bare->loginAdmissions);

  const std::unique_ptr<server> srv = newServer();
  // The port is set after the server is made, so the view has to read it from the server.
  srv->worldPort = 7502;
  srv->db = db;
  srv->databaseWriter = world.writer;
  srv->passwordHasher = std::make_shared<passwordHasher>(world.hasher);
  const auto view = loginServicesOf(*srv);
  EXPECT_EQ(view->db, db);
  EXPECT_EQ(view->worldPort, 7502);
  EXPECT_EQ(view->admissions, srv->loginAdmissions);
  EXPECT_TRUE(view->hasher);
  ASSERT_TRUE(view->createSyntheticPlayer);
  const auto pending = view->createSyntheticPlayer(true);
  ASSERT_TRUE(pending);
  // The creation hands back a pending result, and get() waits for the writer to finish, so the row
  // can be read right after it.
  const auto made = pending->get();
  ASSERT_TRUE(made) << made.error().message();
  auto stored = db->queryValue<std::string>("SELECT name FROM characters WHERE id = " + std::to_string(made->ID));
  // The query can fail, or succeed without finding a row, and the message tells the two apart.
  ASSERT_TRUE(stored && *stored) << (stored ? "no row" : stored.error().message());
  EXPECT_EQ(**stored, made->Name);
}

TEST_F(StartUp, TheStopRunsTheServicesInOrderBeforeTheWritersAndTheDatabase) {
  const std::unique_ptr<server> srv = newServer();
  // The first hook below looks at the registry's end, so the server needs a registry before the
  // stop.
  srv->tasks = newServiceTasks();
  // The stop closes the database it is given, so the test opens one in a directory of its own and
  // leaves the fixture's alone.
  worldDatabase w;
  auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  ASSERT_TRUE(tree);
  openDatabaseOptions o;
  o.migrations = *tree;
  o.dataDir = (dir / "second").string();
  ASSERT_TRUE(openDatabase(w, o));
  // This copy is taken before the stop and shares its state with the original, so the hooks can
  // watch the writer end while shutdown works on w.
  profileWriter profiles = w.profiles;
  std::vector<std::string> order;
  serviceStops stops;
  stops.browserStreamRegistry = [&] {
    EXPECT_TRUE(srv->tasks->done().closed()) << "the registry stops first";
    order.push_back("browser streams");
  };
  stops.chatRuntime = [&] { order.push_back("chat"); };
  stops.teamDirectory = [&] {
    order.push_back("teams");
    EXPECT_FALSE(profiles.done().closed()) << "the profile writer stops after the team directory";
  };
  // The geometry hook runs last and also fails, which shows that its error reaches the caller of
  // shutdown.
  stops.sceneGeometry = [&] {
    EXPECT_TRUE(profiles.done().closed()) << "the geometry is released after the database";
    order.push_back("geometry");
    return error("geometry failed");
  };
  const error err = shutdown(*srv, w, stops);
  EXPECT_EQ(order, (std::vector<std::string>{"browser streams", "chat", "teams", "geometry"}));
  EXPECT_EQ(err.message(), "geometry failed");
  EXPECT_TRUE(w.db == nullptr || w.db->closed());
}

}  // namespace
}  // namespace qv
