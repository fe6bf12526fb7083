#pragma once
// The start-up construction of the world: the process-wide server value with
// its services, the world data read from the embedded files, the database
// opened, then the stored world read into it. Runs on the main task before
// any other task of the simulation exists; any failure ends the start.
#include "assets/embedded_fs.hpp"
#include "database/database.hpp"
#include "database/persistence.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"

#include <map>
#include <memory>

namespace qv {

struct zoneLinkTable;

// The later layout's automatic doors, all closed: the eight built-in city
// doors, then every shuttle door of the "target" zone links.
std::map<doorOrigin, bool> cityDoors(const zoneLinkTable& links);

// `newServerBase`: the server value with its default ports and game clock,
// the terrain, zone links, city doors and world resources read from `assets`
// (the embedded asset tree), and the world database opened into `w`, which
// the caller owns. Fails on the first read or open error.
result<std::unique_ptr<server>> newServerBase(worldDatabase& w, const openDatabaseOptions& options,
                                              const embeddedFS& assets);

// `newServer` of the process: `newServerBase`, then `loadInitialState`.
result<std::unique_ptr<server>> newServer(worldDatabase& w, const openDatabaseOptions& options,
                                          const embeddedFS& assets);

}  // namespace qv
