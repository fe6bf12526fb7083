/*
 * Decodes terrain records into height grids and answers ground queries over them. Parsing refuses
 * the whole input at the first bad record, and the queries rely on its checks, such as nonzero
 * spacing and bounds. Each cell is two triangles whose shared diagonal alternates with the parity
 * of column + row. The height, normal and segment queries each repeat that choice, so a change to
 * one must be made in the others. The segment query walks the cells under the segment and tests
 * the two triangles of each.
 */
#include "geometry/terrain.hpp"

#include "geometry/byte_reader.hpp"
#include "geometry/grid_line.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {

constexpr std::string_view terrainMagic = "QVTERR02";
constexpr std::size_t terrainHeaderSize = 20;

// Refuses zero, negatives, NaN and infinity; spacing is later used as a divisor.
bool validFactor(float v) { return v > 0 && v < std::numeric_limits<float>::max(); }

}  // namespace

result<terrainMap> parseTerrain(std::string_view bytes) {
  // The 12 bytes are the 8 of the magic and the 4 of the count, so reading the count cannot run
  // short.
  if (bytes.size() < 12 || bytes.substr(0, terrainMagic.size()) != terrainMagic) {
    return std::unexpected(error("invalid terrain file header"));
  }
  byteReader r(bytes.substr(terrainMagic.size()));
  std::uint32_t count = 0;
  r.read(count);
  terrainMap out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < terrainHeaderSize) return std::unexpected(error("truncated terrain record"));
    std::uint32_t playfield = 0;
    std::uint16_t width = 0, height = 0, boundsWidth = 0, boundsHeight = 0;
    float spacing = 0, scale = 0;
    r.read(playfield);
    r.read(width);
    r.read(height);
    r.read(boundsWidth);
    r.read(boundsHeight);
    r.read(spacing);
    r.read(scale);
    // Cells need one more sample than their number each way: 4 × 2 cells take 5 × 3 = 15 bytes.
    // Widening comes first because 65536 × 65536 does not fit in 32 bits.
    const std::size_t samples = (std::size_t{width} + 1) * (std::size_t{height} + 1);
    std::string_view data;
    // The fields are checked before the sample bytes are taken, and a playfield that occurs twice
    // is an error rather than an overwrite.
    const bool valid = width != 0 && height != 0 && boundsWidth != 0 && boundsHeight != 0 && boundsWidth <= width &&
                       boundsHeight <= height && validFactor(spacing) && validFactor(scale) && r.bytes(samples, data) &&
                       !out.contains(playfield);
    if (!valid) return std::unexpected(errorf("invalid terrain record for playfield {}", playfield));
    terrain& t = out[playfield];
    t.width = width;
    t.height = height;
    t.boundsWidth = boundsWidth;
    t.boundsHeight = boundsHeight;
    t.spacing = spacing;
    t.scale = scale;
    t.heights.assign(data.begin(), data.end());
  }
  if (r.remaining() != 0) return std::unexpected(error("unexpected bytes after terrain records"));
  return out;
}

result<terrainMap> readTerrain(const embeddedFS& assets) {
  auto bytes = assets.readFile(terrainPath);
  if (!bytes) return std::unexpected(bytes.error());
  return parseTerrain(*bytes);
}

float terrain::heightAt(int column, int row) const {
  // Callers stay inside the usable grid; the clamp only keeps a wrong cell
  // from reading outside the samples.
  column = std::clamp(column, 0, boundsWidth - 1);
  row = std::clamp(row, 0, boundsHeight - 1);
  // A row is width + 1 samples long even where the usable part is narrower: with width 4, column 2
  // of row 3 is at 3 × 5 + 2 = 17.
  const std::size_t at = std::size_t(row) * std::size_t(width + 1) + std::size_t(column);
  return at < heights.size() ? float(heights[at]) * scale : 0.0f;
}

namespace {

// The cell under (x, z) and the position inside it; false outside the usable grid.
struct cellPoint {
  int c = 0, r = 0;
  float fx = 0, fz = 0;
};

bool locate(const terrain& t, float x, float z, cellPoint& p) {
  const float u = x / t.spacing;
  const float v = z / t.spacing;
  // Written as a negation so that NaN is refused too. The conversions to int come after it, where
  // truncation equals rounding down.
  if (!(u >= 0 && u < float(t.boundsWidth) && v >= 0 && v < float(t.boundsHeight))) return false;
  p.c = int(u);
  p.r = int(v);
  p.fx = u - float(p.c);
  p.fz = v - float(p.r);
  return true;
}

}  // namespace

std::optional<float> terrain::elevation(float x, float z) const {
  cellPoint p;
  if (!locate(*this, x, z, p)) return std::nullopt;
  // In the last usable column or row the far corners reuse the near samples, so the ground is
  // level across that cell in that direction.
  const int c1 = std::min(p.c + 1, boundsWidth - 1);
  const int r1 = std::min(p.r + 1, boundsHeight - 1);
  const float h00 = heightAt(p.c, p.r), h10 = heightAt(c1, p.r);
  const float h01 = heightAt(p.c, r1), h11 = heightAt(c1, r1);
  const float fx = p.fx, fz = p.fz;
  // Even cells are split from h00 to h11, odd ones from h10 to h01. In an even cell with h00 = 0,
  // h10 = 10 and h11 = 20, the point (0.5, 0.25) gives 5 + 2.5 = 7.5.
  if ((p.c + p.r) % 2 == 0) {
    if (fx > fz) return h00 + fx * (h10 - h00) + fz * (h11 - h10);
    return h00 + fx * (h11 - h01) + fz * (h01 - h00);
  }
  if (fx + fz <= 1) return h00 + fx * (h10 - h00) + fz * (h01 - h00);
  return h11 + (1 - fx) * (h01 - h11) + (1 - fz) * (h10 - h11);
}

std::array<vec3, 4> terrain::corners(int column, int row) const {
  const float x0 = float(column) * spacing;
  const float z0 = float(row) * spacing;
  // Just the sample indexes are clamped; the positions keep the full spacing, so an edge cell
  // keeps its area.
  const int c1 = std::min(column + 1, boundsWidth - 1);
  const int r1 = std::min(row + 1, boundsHeight - 1);
  return {vec3{x0, heightAt(column, row), z0}, vec3{x0 + spacing, heightAt(c1, row), z0},
          vec3{x0 + spacing, heightAt(c1, r1), z0 + spacing}, vec3{x0, heightAt(column, r1), z0 + spacing}};
}

terrainSample terrain::sample(float x, float z) const {
  const auto h = elevation(x, z);
  if (!h) return {};
  cellPoint p;
  // The result can be ignored because elevation has already located the same point.
  locate(*this, x, z, p);
  const auto q = corners(p.c, p.r);
  vec3 normal;
  // The operand order makes each normal point up: for q[2] − q[0] and q[1] − q[0] the y part is
  // spacing squared.
  if ((p.c + p.r) % 2 == 0) {
    normal =
        p.fx > p.fz ? surfaceNormal(sub(q[2], q[0]), sub(q[1], q[0])) : surfaceNormal(sub(q[3], q[0]), sub(q[2], q[0]));
  } else {
    normal = p.fx + p.fz <= 1 ? surfaceNormal(sub(q[3], q[0]), sub(q[1], q[0]))
                              : surfaceNormal(sub(q[3], q[1]), sub(q[2], q[1]));
  }
  return {true, *h, normal};
}

sceneHit terrain::line(const vec3& start, const vec3& end, const vec3& direction) const {
  const float ox = start[0] / spacing, oz = start[2] / spacing;
  const float ex = end[0] / spacing, ez = end[2] / spacing;
  gridLine walk = newGridLine({ox, oz}, {double(ex) - ox, double(ez) - oz}, {truncatedCell(ex), truncatedCell(ez)});
  const auto distance2 = [&](const vec3& p) {
    const double dx = double(p[0]) - start[0], dy = double(p[1]) - start[1], dz = double(p[2]) - start[2];
    return dx * dx + dy * dy + dz * dz;
  };
  const double reach = distance2(end);
  for (; walk.remaining > 0; walk.advance()) {
    const int c = walk.cell[0], r = walk.cell[1];
    // Skips instead of stopping, since a segment may start outside the usable grid and enter it
    // later.
    if (c < 0 || c >= boundsWidth || r < 0 || r >= boundsHeight) continue;
    sceneHit h = tileLine(c, r, start, end, direction);
    // tileLine does not bound t, so a hit on the plane beyond the segment's end is refused here. A
    // hit at exactly the end is refused as well.
    if (h.hit && distance2(h.point) < reach) return h;
  }
  return {};
}

sceneHit terrain::tileLine(int column, int row, const vec3& start, const vec3& end, const vec3& direction) const {
  const auto p = corners(column, row);
  const float top = std::max({p[0][1], p[1][1], p[2][1], p[3][1]});
  // With both ends above the highest corner, the segment cannot reach the cell's ground.
  if (start[1] > top && end[1] > top) return {};
  const bool even = (column + row) % 2 == 0;
  const std::array<std::array<vec3, 3>, 2> triangles =
      even ? std::array<std::array<vec3, 3>, 2>{{{p[0], p[1], p[2]}, {p[2], p[3], p[0]}}}
           : std::array<std::array<vec3, 3>, 2>{{{p[0], p[1], p[3]}, {p[1], p[2], p[3]}}};
  for (const auto& [a, b, c] : triangles) {
    const vec3 e1 = sub(b, a), e2 = sub(c, a);
    const vec3 n = cross(e1, e2);  // points down
    const float h = dot(direction, n);
    // Since n points down, only downward travel gives a positive h; this also keeps the division
    // below away from zero.
    if (!(h > 0)) continue;
    // Falling from y = 8 along (0, −10, 0) onto level ground at y = 3 gives t = 0.5.
    const float t = dot(sub(a, start), n) / h;
    const vec3 point{start[0] + t * direction[0], start[1] + t * direction[1], start[2] + t * direction[2]};
    const vec3 c1 = cross(e1, sub(point, a));
    const vec3 c2 = cross(sub(c, b), sub(point, b));
    const vec3 c3 = cross(sub(point, c), e2);
    // Inside the triangle the three cross products point the same way. The small negative
    // allowance keeps rounding from losing points on an edge.
    if (dot(c1, c2) >= -0.0005f && dot(c1, c3) >= -0.0005f) return {point, surfaceNormal(e2, e1), t, true};
  }
  return {};
}

}  // namespace qv
