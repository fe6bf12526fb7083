/*
 * Stops the server's parts in dependency order and gathers what failed: services first, then the
 * world, the optional stops, the database and last the scene geometry.
 */
#include "app/shutdown.hpp"

#include "database/database.hpp"
#include "database/player_ids.hpp"
#include "task/log.hpp"
#include "simulation/simulation.hpp"
#include "world/state.hpp"

namespace qv {

error shutdown(server& srv, worldDatabase& db, const serviceStops& stops) {
  stopServices(srv);
  const error runtimeError = stopWorld(srv);
  if (stops.browserStreamRegistry) stops.browserStreamRegistry();
  if (stops.chatRuntime) stops.chatRuntime();
  if (stops.teamDirectory) stops.teamDirectory();
  // The world's running time up to the stop: the next start counts absences on it.
  if (srv.db) {
    // The time is read after the world has stopped and written before the database closes. A
    // failed write is only logged and stays out of the joined result.
    worldRunningTimeWrite running(worldRunningSeconds(srv));
    if (error err = srv.databaseWriter.commit(running)) logf("Storing the world's running time: {}", err);
  }
  const error databaseError = stops.closeDatabase ? stops.closeDatabase(db) : closeDatabase(db);
  error geometryError;
  if (stops.sceneGeometry) geometryError = stops.sceneGeometry();
  return join({runtimeError, databaseError, geometryError});
}

}  // namespace qv
