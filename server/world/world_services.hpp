#pragma once
// `worldServices`: the shared part of every zone state — the services and the
// read-only world data. It is copied by value into every zone, the world
// directory and the world coordinator; the maps it points to are never
// written after start, except `cityDoors`, of which each zone owns a copy.
#include "database/database_writer.hpp"
#include "database/persistence.hpp"
#include "database/sql.hpp"
#include "stats/stats.hpp"
#include "task/clock.hpp"
#include "task/random.hpp"
#include "world/browser_visitors.hpp"
#include "world/login_admissions.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qv {

struct gameContent;         // game content (1)
struct npcPopulationTable;  // NPC population definitions by playfield (3)
class teamDirectory;        // teams (10)
class chatRuntime;          // chat (10)
struct playerLimit;         // player sessions (4): admission limit, own lock
class worldIdentities;      // item and NPC id counters (2)
class passwordHasher;       // password hashing task (2)
struct terrainTable;        // terrain heights by playfield (5)
class sceneGeometry;        // scene geometry (5)
struct zoneLinkTable;       // doors, walls and portals by client layout (4)

// A harvestable world resource.
struct worldResource {
  std::uint32_t playfield = 0;
  std::array<float, 3> position{};
  std::uint32_t templateID = 0;
  std::uint32_t quality = 0;
};

// The world's own running time: the seconds earlier runs stored, and the
// steady clock's reading when this run took them over. A wall clock that
// jumps moves it not at all; a restored backup brings its own.
struct worldRunningTime {
  std::int64_t storedSeconds = 0;
  std::optional<steadyTime> since;  // none: the world does not run (a test's bare zone)
  // false: a stored presence was far ahead of the stored figure, so no
  // absence is counted in this run (nothing is expired or reclaimed)
  bool trusted = true;
};

struct worldServices {
  // the browsers whose visitor launch waits for its first world join; one list for every copy
  std::shared_ptr<browserVisitorList> browserVisitors = std::make_shared<browserVisitorList>();
  // absent when the world has no population definitions
  std::shared_ptr<const npcPopulationTable> populations;
  std::shared_ptr<qv::database> db;
  qv::databaseWriter databaseWriter;  // a handle without a writer refuses every write
  std::shared_ptr<teamDirectory> teamService;
  std::shared_ptr<chatRuntime> chatService;
  std::shared_ptr<qv::playerLimit> playerLimit;  // absent: unlimited
  std::shared_ptr<worldIdentities> identities;
  std::shared_ptr<qv::passwordHasher> passwordHasher;
  // the roll source of combat and loot; absent: uniform below the bound
  std::function<std::uint32_t(std::uint32_t)> combatRoll;
  std::int64_t loginPort = 0;
  std::int64_t worldPort = 0;
  std::int64_t httpPort = 0;
  std::string baseURL;
  std::shared_ptr<const terrainTable> terrain;
  std::shared_ptr<sceneGeometry> geometry;
  std::shared_ptr<const zoneLinkTable> zoneLinks;
  // the later layout's automatic doors and their open flag; each zone owns its copy
  std::shared_ptr<std::map<doorOrigin, bool>> cityDoors;
  std::shared_ptr<const std::map<std::uint32_t, worldResource>> worldResources;
  // selections on the login port, each admitting one world join
  std::shared_ptr<qv::loginAdmissions> loginAdmissions = std::make_shared<qv::loginAdmissions>();
  // launches of stored characters by their browsers: a world join follows
  // within the admission's lifetime, so these count as being joined (they
  // admit nothing on the world port)
  std::shared_ptr<qv::loginAdmissions> browserLaunches = std::make_shared<qv::loginAdmissions>();
  // What game code reads the time from and draws chances from; tests hand in
  // a manual clock and a seeded source. The clock outlives every zone.
  const qv::clock* clock = &systemClock();
  std::shared_ptr<randomSource> random = randomSource::seeded();
  // The stat model's tables of the game content (a test's own tables in tests).
  std::shared_ptr<const statContent> statTables = std::make_shared<const statContent>();
  // The game content that item rules read; null: the process-wide content.
  const gameContent* content = nullptr;
  worldRunningTime runningTime;
};

// The world's running time now, in whole seconds.
std::int64_t worldRunningSeconds(const worldServices& services);

// The game content of `services` (gameData() unless a test set its own).
const gameContent& gameTables(const worldServices& services);

// A draw in 0 .. bound-1 for combat and loot: from `combatRoll` when a test
// set one, else from `random`. 0 for a bound of 0.
std::uint32_t combatRollOf(const worldServices& services, std::uint32_t bound);

// The blocking submit that zones, world operations and handlers use: waits
// for the writer's outcome; "database writer is closed" without a writer.
inline error commitWrite(const worldServices& services, databaseWrite& write) {
  return services.databaseWriter.commit(write);
}

}  // namespace qv
