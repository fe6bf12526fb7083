// The playfield tables: map coordinates, terrain evidence and playfields.
#include "gamedata/loaders.hpp"

namespace qv {

error loadPlayfieldTables(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "map_coordinates.yaml", c.MapCoordinates)) return e;
  if (error e = loadYAML(files, "terrain_evidence.yaml", c.TerrainEvidence)) return e;
  if (error e = loadYAML(files, "playfields.yaml", c.Playfields)) return e;
  return {};
}

}  // namespace qv
