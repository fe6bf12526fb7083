/*
 * Loads collision resources on first use and answers sphere and line queries by playfield. The
 * constructor gives the caches their expected ids, and surface, water and model then read and
 * decode a record once and keep the outcome, failures included. Dungeon queries go to a scene,
 * while outdoor ones work out a cell and ask that cell's surface. readSceneGeometry fills the
 * static interiors before it hands the object out; they are later read without a lock, so they
 * must not change once queries run.
 */
#include "geometry/scene_geometry.hpp"

#include "geometry/grid_line.hpp"
#include "task/log.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qv {

void stopOnLoadFailure(const error& err) {
  logLine(err.message());
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {

std::vector<std::uint32_t> recordsOf(const gameDatabase& db, std::uint32_t type) {
  std::vector<std::uint32_t> ids;
  for (const auto& [key, _] : db.positions()) {
    if (std::uint32_t(key >> 32) == type) ids.push_back(std::uint32_t(key));
  }
  return ids;
}

std::vector<std::uint32_t> keysOf(const std::map<std::uint32_t, scenePlayfield>& fields) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, _] : fields) ids.push_back(id);
  return ids;
}

}  // namespace

// The caches are built from the members, not from the parameters, which have been moved from by
// then. Members initialise in the order the class declares them, so database and playfields must
// be declared before the caches.
sceneGeometry::sceneGeometry(gameDatabase db, std::map<std::uint32_t, scenePlayfield> fields)
    : database(std::move(db)),
      playfields(std::move(fields)),
      surfaces(recordsOf(database, resourceSurface)),
      waters(keysOf(playfields)),
      models(recordsOf(database, resourceCollisionModel)) {}

// There are three outcomes: an error, null when the database has no such record, or a pointer into
// the cache. Absence is cached too, as an empty optional. Cache entries do not move or leave, so
// the pointer holds for the life of the cache.
result<const sceneSurface*> sceneGeometry::surface(std::uint32_t id) {
  const auto& v = surfaces.load(id, [this, id]() -> result<std::optional<sceneSurface>> {
    if (!database.contains(resourceSurface, id)) return std::nullopt;
    auto record = database.read(resourceSurface, id);
    if (!record) return fail(record.error());
    auto decoded = decodeSceneSurface(record->payload, record->format);
    if (!decoded) return fail(wrapf(decoded.error(), "scene resource {}: {}", id, decoded.error()));
    return std::optional<sceneSurface>(std::move(*decoded));
  });
  if (!v) return fail(v.error());
  return *v ? &**v : nullptr;
}

// The result is cached by playfield alone, so the ground passed by the first caller shapes it and
// later ones are not looked at. Callers must pass the same terrain for a playfield each time.
result<const sceneWater*> sceneGeometry::water(std::uint32_t playfield, const qv::terrain& ground) {
  const auto& v = waters.load(playfield, [this, playfield, &ground]() -> result<sceneWater> {
    auto record = database.read(resourcePlayfield, playfield);
    if (!record) return fail(record.error());
    if (record->format != 1) {
      return fail(errorf("outdoor water resource {}: unsupported version {}", playfield, record->format));
    }
    const auto field = playfields.find(playfield);
    if (field == playfields.end())
      return fail(errorf("outdoor water resource {}: not an outdoor playfield", playfield));
    auto decoded = readSceneWater(record->payload, field->second, ground);
    if (!decoded) return fail(wrapf(decoded.error(), "outdoor water resource {}: {}", playfield, decoded.error()));
    return decoded;
  });
  if (!v) return fail(v.error());
  return &*v;
}

result<collisionSphere> sceneGeometry::model(std::uint32_t id) {
  return models.load(id, [this, id]() -> result<collisionSphere> {
    auto record = database.read(resourceCollisionModel, id);
    if (!record) return fail(record.error());
    auto decoded = decodeModelSphere(record->payload);
    if (!decoded) return fail(wrapf(decoded.error(), "collision model {}: {}", id, decoded.error()));
    return decoded;
  });
}

std::shared_ptr<const qv::missionScene> sceneGeometry::dungeon(std::uint32_t playfield) const {
  if (const auto it = interiors.find(playfield); it != interiors.end()) return it->second;
  // A mission world is never an outdoor playfield (addMission refuses those
  // ids), so outdoor playfields skip the registry and its lock.
  if (playfields.contains(playfield)) return nullptr;
  return mission(playfield);
}

sceneHit sceneGeometry::sphere(std::uint32_t playfield, float radius, const vec3& centre) {
  if (const auto scene = dungeon(playfield)) return scene->sphere(radius, centre);
  const auto it = playfields.find(playfield);
  if (it == playfields.end()) return {};
  const scenePlayfield& f = it->second;
  const double column = std::trunc(double(centre[0] / f.cellWidth)), row = std::trunc(double(centre[2] / f.cellDepth));
  std::uint32_t cell = 0;
  // Cells are numbered row by row: with 4 columns, column 2 of row 3 is cell 14. A centre outside
  // the grid, or NaN, falls back to cell 0.
  if (column >= 0 && column < f.cellsX && row >= 0 && row < f.cellsZ) cell = std::uint32_t(column + f.cellsX * row);
  const sceneSurface* s = loaded(surface(playfield * 65536 + cell));
  return s ? s->sphere(radius, centre) : sceneHit{};
}

// Walks the grid cells from start to end in order and returns the first hit that lies in the cell
// being walked. All coordinates are divided by one cell size, taken along x, so the walk relies on
// square cells.
sceneHit sceneGeometry::cellLine(std::uint32_t playfield, const vec3& start, const vec3& end) {
  const auto it = playfields.find(playfield);
  if (it == playfields.end()) return {};
  const scenePlayfield& f = it->second;
  const double m = double(f.sizeX) / f.cellsX;
  const auto cellUnits = [m](double v) { return double(float(v / m)); };
  const double ox = cellUnits(start[0]), oz = cellUnits(start[2]);
  const double ex = cellUnits(end[0]), ez = cellUnits(end[2]);
  gridLine walk = newGridLine({ox, oz}, {cellUnits(end[0] - start[0]), cellUnits(end[2] - start[2])},
                              {truncatedCell(ex), truncatedCell(ez)});
  for (; walk.remaining > 0; walk.advance()) {
    const int c = walk.cell[0], r = walk.cell[1];
    // Leaving the grid ends the walk with no hit.
    if (c < 0 || c >= f.cellsX || r < 0 || r >= f.cellsZ) return {};
    const sceneSurface* s = loaded(surface(playfield * 65536 + std::uint32_t(c + f.cellsX * r)));
    if (!s) continue;
    const sceneHit h = s->line(start, end);
    if (!h.hit) continue;
    const double x = h.point[0], z = h.point[2];
    // The surface is tested against the whole line, so its hit can lie beyond this cell. Such a
    // hit is passed over, as a cell walked later may hold a nearer one. With m = 40, column 2
    // accepts x from 80 to 120, edges included.
    if (c * m <= x && x <= (c + 1) * m && r * m <= z && z <= (r + 1) * m) return h;
  }
  return {};
}

bool sceneGeometry::physical(std::uint32_t playfield) const {
  if (interiors.contains(playfield)) return true;
  // An outdoor playfield counts only when terrain is set and covers it; without terrain the answer
  // is false.
  if (playfields.contains(playfield)) return terrain && terrain->contains(playfield);
  return mission(playfield) != nullptr;
}

error sceneGeometry::close() {
  // The exchange lets a single caller close the database, even when several threads call at once.
  // Later calls report success whatever the first one returned.
  if (closed_.exchange(true)) return {};
  return database.close();
}

error close(const std::shared_ptr<sceneGeometry>& geometry) { return geometry ? geometry->close() : error{}; }

result<std::shared_ptr<sceneGeometry>> readSceneGeometry(const embeddedFS& assets) {
  auto db = readGameDatabase(assets);
  if (!db) return fail(db.error());
  auto fields = outdoorPlayfields(*db);
  // From here on the database is open, so a failure closes it before returning. The error of that
  // close is dropped in favour of the one that caused it.
  if (!fields) {
    (void)db->close();
    return fail(fields.error());
  }
  // The database now belongs to the geometry, so failures below close it through there.
  auto geometry = std::make_shared<sceneGeometry>(std::move(*db), std::move(*fields));
  for (std::uint32_t id : staticInteriors) {
    auto scene = geometry->staticDungeon(id);
    if (!scene) {
      (void)geometry->close();
      return fail(scene.error());
    }
    geometry->interiors.emplace(id, std::make_shared<const qv::missionScene>(std::move(*scene)));
  }
  return geometry;
}

}  // namespace qv
