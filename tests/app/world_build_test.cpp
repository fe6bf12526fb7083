// The start-up construction of the world over the shipped asset tree.
#include "app/world_build.hpp"

#include "database/database_fixture.hpp"
#include "assets/embedded_fs.hpp"
#include "gamedata/zone_links.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The doors that cityDoors returns even for an empty link table. Both tests below use this list,
// so a change to the built-in doors belongs here too.
const std::vector<doorOrigin> builtIn{{705, 0xC01102C1}, {1183, 0xC000049F}, {705, 0xC03902C1}, {1191, 0xC00004A7},
                                      {540, 0xC01D021C}, {1180, 0xC000049C}, {800, 0xC0170320}, {1186, 0xC00004A2}};

zoneDoor door(std::uint32_t id, bool shuttle) {
  zoneDoor d;
  d.ID = id;
  d.Shuttle = shuttle;
  return d;
}

// A door's key joins the number its links are stored under with its own id, and false means
// closed. Door 12 is no shuttle door and door 31 lies under "original", so neither appears: the
// eight built-in doors and the two added ones make ten.
TEST(CityDoors, TheBuiltInDoorsAndEveryShuttleDoorOfTheTargetLinksStartClosed) {
  std::map<doorOrigin, bool> expected;
  for (const auto& d : builtIn) expected[d] = false;
  EXPECT_EQ(cityDoors(zoneLinkTable{}), expected) << "without any links";

  zoneLinkTable links;
  links["target"][4001].Doors = {door(11, true), door(12, false)};
  links["target"][4002].Doors = {door(21, true)};
  links["original"][4003].Doors = {door(31, true)};
  expected[{4001, 11}] = false;
  expected[{4002, 21}] = false;
  EXPECT_EQ(cityDoors(links), expected);
}

using WorldBuild = tempDirTest;

TEST_F(WorldBuild, TheServerValueHoldsTheWorldDataAndTheOpenDatabase) {
  auto migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  ASSERT_TRUE(migrations) << migrations.error();
  openDatabaseOptions options;
  options.migrations = *migrations;
  options.dataDir = (dir / "data").string();
  worldDatabase w;
  auto built = newServer(w, options, embeddedFiles().sub("assets"));
  ASSERT_TRUE(built) << built.error();
  const server& srv = **built;
  EXPECT_EQ(srv.loginPort, 7500);
  EXPECT_EQ(srv.worldPort, 7501);
  EXPECT_EQ(srv.httpPort, 8080);
  EXPECT_EQ(srv.baseURL, "/");
  EXPECT_EQ(srv.gameSeconds, 48600);
  EXPECT_TRUE(srv.terrain);
  ASSERT_TRUE(srv.zoneLinks);
  EXPECT_TRUE(srv.zoneLinks->contains("target"));
  ASSERT_TRUE(srv.cityDoors);
  // Only membership is checked, because the shipped links may add shuttle doors of their own.
  for (const auto& d : builtIn) EXPECT_TRUE(srv.cityDoors->contains(d));
  EXPECT_TRUE(srv.worldResources);
  // The server uses the same database that w holds, so closing w at the end closes it for both.
  EXPECT_EQ(srv.db, w.db);
  EXPECT_TRUE(srv.populations) << "the initial state was loaded";
  EXPECT_FALSE(closeDatabase(w));
}

}  // namespace
}  // namespace qv
