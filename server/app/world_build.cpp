/*
 * Builds the server value at start-up, in stages that stop the build at the first error. The
 * embedded assets are read first (terrain, scene geometry, zone links, world resources), and the
 * database is opened only once all of them succeeded, so a bad asset ends the start before the
 * database is touched. The running time is then restored from the database, and the outer function
 * finally reads the stored world into the finished base.
 */
#include "app/world_build.hpp"

#include "database/player_ids.hpp"
#include "task/log.hpp"

#include "simulation/startup_read.hpp"
#include "simulation/zone_steps.hpp"
#include "database/password_hasher.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"
#include "session/world_resources.hpp"
#include "gamedata/zone_links.hpp"
#include "simulation/simulation.hpp"

#include <array>

namespace qv {

namespace {

// The automatic doors of the cities and their shop interiors.
constexpr std::array<doorOrigin, 8> builtInCityDoors{{
    {705, 0xC01102C1},
    {1183, 0xC000049F},
    {705, 0xC03902C1},
    {1191, 0xC00004A7},
    {540, 0xC01D021C},
    {1180, 0xC000049C},
    {800, 0xC0170320},
    {1186, 0xC00004A2},
}};

}  // namespace

// The map is keyed by playfield and door, so a shuttle door that repeats a built-in one collapses
// into a single entry. Without a "target" set the result is the built-in doors alone.
std::map<doorOrigin, bool> cityDoors(const zoneLinkTable& links) {
  std::map<doorOrigin, bool> doors;
  for (const doorOrigin& door : builtInCityDoors) doors[door] = false;
  if (const auto target = links.find("target"); target != links.end()) {
    for (const auto& [playfield, set] : target->second) {
      for (const zoneDoor& door : set.Doors) {
        if (door.Shuttle) doors[doorOrigin{playfield, door.ID}] = false;
      }
    }
  }
  return doors;
}

result<std::unique_ptr<server>> newServerBase(worldDatabase& w, const openDatabaseOptions& options,
                                              const embeddedFS& assets) {
  auto srv = std::make_unique<server>();
  srv->loginPort = 7500;
  srv->worldPort = 7501;
  srv->httpPort = 8080;
  srv->baseURL = "/";
  srv->gameSeconds = 48600;
  srv->clockStarted = srv->clock->wallNow();
  // The stat tables of the loaded game content; their lifetime is the process.
  srv->statTables = std::shared_ptr<const statContent>(&gameStatContent(), [](const statContent*) {});

  auto terrain = readTerrain(assets);
  if (!terrain) return fail(terrain.error());
  auto table = std::make_shared<terrainTable>();
  // Fills only the map part of the new table. The server and the scene geometry share this one
  // table, so the server takes its copy of the pointer before the geometry receives the moved one.
  static_cast<terrainMap&>(*table) = std::move(*terrain);
  srv->terrain = table;
  auto geometry = readSceneGeometry(assets);
  if (!geometry) return fail(geometry.error());
  (*geometry)->terrain = std::move(table);
  srv->geometry = std::move(*geometry);

  auto links = readZoneLinks(assets);
  if (!links) return fail(links.error());
  // The doors must be derived before the next line moves the links away.
  srv->cityDoors = std::make_shared<std::map<doorOrigin, bool>>(cityDoors(*links));
  srv->zoneLinks = std::make_shared<const zoneLinkTable>(std::move(*links));

  auto resources = readWorldResources(gameTables(*srv));
  if (!resources) return fail(resources.error());
  srv->worldResources = std::make_shared<const std::map<std::uint32_t, worldResource>>(std::move(*resources));

  auto db = openDatabase(w, options);
  if (!db) return fail(db.error());
  srv->db = *db;
  srv->databaseWriter = w.writer;
  // The world's running time carries on from what it stored. Characters
  // nobody came back to give their ids back once the world runs.
  auto running = readStoredRunningTime(**db);
  if (!running) return fail(running.error());
  srv->runningTime =
      worldRunningTime{.storedSeconds = running->seconds, .since = srv->clock->now(), .trusted = running->trusted};
  if (error err = markEarlierRunsUnjoined(**db)) return fail(err);
  // An untrusted time does not fail the start: the flag travels on in `runningTime`, and the log
  // names one such player with the count of them.
  if (!running->trusted) {
    logf(
        "Player {} was present at {} s of running time, beyond the world's {} s ({} such players): no absence is "
        "counted in this run",
        running->aheadPlayer, running->aheadSeconds, running->seconds, running->aheadCount);
  }
  srv->passwordHasher = std::make_shared<passwordHasher>(w.hasher);
  return srv;
}

result<std::unique_ptr<server>> newServer(worldDatabase& w, const openDatabaseOptions& options,
                                          const embeddedFS& assets) {
  auto srv = newServerBase(w, options, assets);
  if (!srv) return srv;
  // On a failure the half-built server is freed here, but nothing closes `w`, which stays with the
  // caller.
  if (error err = loadInitialState(**srv, startupLoadSteps())) return fail(err);
  return srv;
}

}  // namespace qv
