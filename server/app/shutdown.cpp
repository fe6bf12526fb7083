#include "app/shutdown.hpp"

#include "database/database.hpp"
#include "simulation/simulation.hpp"
#include "world/state.hpp"

namespace qv {

error shutdown(server& srv, worldDatabase& db, const serviceStops& stops) {
  stopServices(srv);
  const error runtimeError = stopWorld(srv);
  if (stops.browserStreamRegistry) stops.browserStreamRegistry();
  if (stops.chatRuntime) stops.chatRuntime();
  if (stops.teamDirectory) stops.teamDirectory();
  const error databaseError = stops.closeDatabase ? stops.closeDatabase(db) : closeDatabase(db);
  error geometryError;
  if (stops.sceneGeometry) geometryError = stops.sceneGeometry();
  return join({runtimeError, databaseError, geometryError});
}

}  // namespace qv
