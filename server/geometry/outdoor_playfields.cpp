/*
 * Finds the outdoor playfields of the resource database and works out their cell grids.
 * outdoorPlayfields lists the playfield ids and passes each record to outdoorPlayfield, which
 * follows the record's tilemap id through the given reader. A tilemap without the outdoor tag
 * gives an empty result and is left out of the map, while a malformed record ends the scan with an
 * error.
 */
#include "geometry/outdoor_playfields.hpp"

#include "geometry/byte_reader.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv {

result<std::optional<scenePlayfield>> outdoorPlayfield(
    std::uint32_t id, std::string_view payload,
    const std::function<result<std::string_view>(std::uint32_t tilemap)>& readTilemap) {
  std::uint32_t word0 = 0, word1 = 0, tilemapID = 0, tilesPerCell = 0, cells = 0;
  if (payload.size() < 52 || !readAt(payload, 0, word0) || !readAt(payload, 4, word1) || word0 != 8 || word1 != id) {
    return std::unexpected(errorf("invalid scene playfield {}", id));
  }
  // The results of these reads can be ignored, because the size check above covers them up to byte
  // 52.
  readAt(payload, 40, tilemapID);
  readAt(payload, 44, tilesPerCell);
  readAt(payload, 48, cells);
  auto tilemap = readTilemap(tilemapID);
  if (!tilemap) return std::unexpected(tilemap.error());
  const std::string_view t = *tilemap;
  if (t.size() < 4 || t.substr(0, 4) != "CHGA") return std::optional<scenePlayfield>{};
  std::uint16_t width = 0, depth = 0;
  float spacing = 0;
  if (t.size() < 20 || tilesPerCell == 0) return std::unexpected(errorf("invalid scene tilemap {}", tilemapID));
  readAt(t, 12, width);
  readAt(t, 14, depth);
  readAt(t, 16, spacing);
  const std::uint32_t cellsX = width / tilesPerCell, cellsZ = depth / tilesPerCell;
  // The record's cell count must agree with the tilemap: 128 by 64 tiles at 32 per cell make 4 × 2
  // = 8 cells. The negated range test also refuses NaN, and its limits keep the truncated spacing
  // at 1 or more and within 32 bits.
  if (cellsX == 0 || cellsZ == 0 || cellsX * cellsZ != cells || !(spacing >= 1 && spacing < 2147483648.0f)) {
    return std::unexpected(errorf("invalid outdoor scene dimensions {}", id));
  }
  // The spacing is truncated before the multiplication, which wraps in 32 bits.
  const auto whole = static_cast<std::uint32_t>(std::trunc(spacing));
  scenePlayfield p;
  p.cellsX = int(cellsX);
  p.cellsZ = int(cellsZ);
  // A width of 100 tiles at spacing 2.5 gives 100 × 2 = 200 units, not 250.
  p.sizeX = float(std::uint32_t(width) * whole);
  p.sizeZ = float(std::uint32_t(depth) * whole);
  p.cellWidth = p.sizeX / float(p.cellsX);
  p.cellDepth = p.sizeZ / float(p.cellsZ);
  return std::optional<scenePlayfield>{p};
}

result<std::map<std::uint32_t, scenePlayfield>> outdoorPlayfields(const gameDatabase& db) {
  // Sorted, so that of several bad records the same one is reported each time.
  std::vector<std::uint32_t> ids;
  for (const auto& [key, _] : db.positions()) {
    // The upper half of a key is the resource type and the lower half the id.
    if (std::uint32_t(key >> 32) == resourcePlayfield) ids.push_back(std::uint32_t(key));
  }
  std::sort(ids.begin(), ids.end());
  const auto readTilemap = [&db](std::uint32_t tilemap) -> result<std::string_view> {
    auto r = db.read(resourceTilemap, tilemap);
    if (!r) return std::unexpected(r.error());
    return r->payload;
  };
  std::map<std::uint32_t, scenePlayfield> out;
  for (std::uint32_t id : ids) {
    auto record = db.read(resourcePlayfield, id);
    if (!record) return std::unexpected(record.error());
    auto p = outdoorPlayfield(id, record->payload, readTilemap);
    if (!p) return std::unexpected(p.error());
    if (*p) out.emplace(id, **p);
  }
  return out;
}

}  // namespace qv
