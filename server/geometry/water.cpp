/*
 * Decodes water polygons, cuts them into triangles and answers which water lies over a floor
 * point. The reader checks the payload against the terrain and passes each polygon to the builder,
 * which appends finished volumes to one list. That list then moves into the scene, and the zones
 * refer to it by index, so it must not be reordered afterwards. A query looks through one zone's
 * indexes in order, and the first volume over the point decides, so build order affects answers.
 */
#include "geometry/water.hpp"

#include "geometry/byte_reader.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

using triangle = std::array<vec3, 3>;

bool twoEqual(const triangle& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

vec3 waterMidpoint(const vec3& a, const vec3& b) {
  return {(a[0] + b[0]) * 0.5f, (a[1] + b[1]) * 0.5f, (a[2] + b[2]) * 0.5f};
}

double length(const vec3& v) { return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]); }

struct waterBuilder {
  std::vector<waterVolume> volumes;

  void addVolume(std::uint32_t kind, float depth, triangle t) {
    if (twoEqual(t)) return;
    const float cx = (t[0][0] + t[1][0] + t[2][0]) * 0.33333334f;
    const float cz = (t[0][2] + t[1][2] + t[2][2]) * 0.33333334f;
    // Centroids are sorted into steps of 100 units: (250, 730) gives column 2, row −7 and slot 2 +
    // 420 = 422. Triangles with a slot outside 0 to 3599 are dropped, and so is a NaN.
    const double column = std::trunc(double(0.01f * cx)), row = std::trunc(double(-0.01f * cz));
    const double slot = column - 60 * row;
    if (!(slot >= 0 && slot <= 3599)) return;
    vec3 n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    // Turning the triangle over makes the normal point up; waterVolume::height relies on this
    // vertex order for its side tests.
    if (n[1] < 0) {
      std::swap(t[1], t[2]);
      n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    }
    // Triangles with almost no area are dropped before the division by the length.
    if (std::abs(n[0]) < 0.00001f && std::abs(n[1]) < 0.00001f && std::abs(n[2]) < 0.00001f) return;
    waterVolume v;
    v.vertices = t;
    const double l = length(n);
    v.normal = {float(n[0] / l), float(n[1] / l), float(n[2] / l)};
    v.plane = -dot(v.normal, t[0]);
    v.bounds = {t[0][0], t[0][1], t[0][2], t[0][0], t[0][1], t[0][2]};
    for (const auto& p : t) {
      for (int a = 0; a < 3; ++a) {
        v.bounds[a] = std::min(v.bounds[a], p[a]);
        v.bounds[a + 3] = std::max(v.bounds[a + 3], p[a]);
      }
    }
    v.kind = kind & ~1u;
    v.clipOffset = depth;
    volumes.push_back(v);
  }

  // Flat water is cut into pieces of twice-area at most 10,000.
  void subdivide(std::uint32_t kind, float depth, const triangle& t) {
    // Kinds with bit 0 set are added whole, whatever their size; create sends them here only when
    // they are nearly level.
    if (kind & 1) {
      addVolume(kind, depth, t);
      return;
    }
    const vec3 n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
    // The length of n is twice the area, and each split quarters it: 40,000 becomes four pieces of
    // 10,000, which are not cut again. The third piece has the opposite vertex order, which
    // addVolume corrects.
    if (length(n) > 10000) {
      const vec3 ab = waterMidpoint(t[0], t[1]), ac = waterMidpoint(t[0], t[2]), bc = waterMidpoint(t[1], t[2]);
      subdivide(kind, depth, {t[0], ab, ac});
      subdivide(kind, depth, {t[1], bc, ab});
      subdivide(kind, depth, {t[2], bc, ac});
      subdivide(kind, depth, {ab, bc, ac});
      return;
    }
    addVolume(kind, depth, t);
  }

  void create(std::uint32_t flags, triangle t) {
    if (twoEqual(t)) return;
    // The low five bits are the kind and the rest is a signed depth in tenths: flags 1601 give
    // kind 1 and depth 5. Depth 0 stands for unlimited.
    float depth = float(std::int32_t(flags) >> 5) * 0.1f;
    if (depth == 0) depth = waterUnlimitedDepth;
    const std::uint32_t kind = flags & 31;
    const float lowest = std::min({t[0][1], t[1][1], t[2][1]});
    const float span = std::max({t[0][1], t[1][1], t[2][1]}) - lowest;
    if (!(flags & 1) || span < 0.1f) {
      subdivide(kind, depth, t);
      return;
    }
    // Sloped water: y holds a marker (1 high, −0.01 low) while the triangle
    // is cut into ten bands from top to bottom.
    for (auto& p : t) p[1] = (p[1] - lowest) / span > 0.5f ? 1.0f : -0.01f;
    // Reorders the vertices so that the first two share a marker and the third stands alone. Both
    // markers occur, because the span is at least 0.1 here.
    if (t[2][1] == t[0][1]) {
      std::swap(t[1], t[2]);
    } else if (t[0][1] != t[1][1]) {
      t = {t[1], t[2], t[0]};
    }
    const bool thirdTop = t[2][1] > 0.5f;
    // a and b walk down two sides of the triangle. They start together when the lone vertex is at
    // the top, and meet at the end otherwise.
    vec3 a = thirdTop ? t[2] : t[0], b = thirdTop ? t[2] : t[1];
    const vec3 toA = thirdTop ? sub(t[0], t[2]) : sub(t[2], t[0]);
    const vec3 toB = thirdTop ? sub(t[1], t[2]) : sub(t[2], t[1]);
    const vec3 stepA{0.1f * toA[0], 0.1f * toA[1], 0.1f * toA[2]};
    const vec3 stepB{0.1f * toB[0], 0.1f * toB[1], 0.1f * toB[2]};
    const auto height = [&](vec3 p) {
      // Turns a marker into a height that falls slowly at first and steeply near the bottom. With
      // lowest 20 and span 10, marker 1 gives 30, 0.495 about 28.71 and −0.01 about 19.7, slightly
      // below the original low point.
      const double m = 1 - double(p[1]);
      p[1] = float((1 - m * m * m) * span + lowest);
      return p;
    };
    for (int i = 0; i < 10; ++i) {
      const vec3 a2{a[0] + stepA[0], a[1] + stepA[1], a[2] + stepA[2]};
      const vec3 b2{b[0] + stepB[0], b[1] + stepB[1], b[2] + stepB[2]};
      // A band is a quadrilateral cut into two triangles, except at the lone vertex, where one of
      // them would have no area. The index test skips that one, since rounding in the repeated
      // steps could hide the coincidence from twoEqual.
      if (thirdTop || i != 9) addVolume(kind, depth, {height(a), height(a2), height(b2)});
      if (!thirdTop || i != 0) addVolume(kind, depth, {height(a), height(b), height(b2)});
      a = a2;
      b = b2;
    }
  }
};

}  // namespace

double waterVolume::height(const vec3& p) const {
  // There is no lower limit on y: a point far below the water still lies under it, and the caller
  // applies the depth.
  if (!(p[1] < bounds[4] && p[0] > bounds[0] && p[0] < bounds[3] && p[2] > bounds[2] && p[2] < bounds[5])) return 0;
  for (int k = 0; k < 3; ++k) {
    const vec3& a = vertices[std::size_t(k)];
    const vec3& b = vertices[std::size_t((k + 1) % 3)];
    const double side = (double(b[0]) - a[0]) * (double(p[2]) - a[2]) - (double(b[2]) - a[2]) * (double(p[0]) - a[0]);
    // With the normal up, inside points give negative values for all three edges; a point exactly
    // on an edge counts as outside.
    if (!(side < 0)) return 0;
  }
  // Solves the plane equation for y at the point's x and z.
  const double h = (-double(p[0]) * normal[0] - double(p[2]) * normal[2] - plane) / normal[1];
  return h > 0 ? h : 0;
}

waterSurface sceneWater::surface(std::size_t cell, float y, const vec3& floorPoint) const {
  // Tested before the cell, so a floor above all water gets this answer even for a cell out of
  // range.
  if (floorPoint[1] > maxHeight) return {waterAboveAll, {}, 0};
  if (cell >= zones.size() || !(zones[cell].maxHeight > floorPoint[1])) return {};
  for (auto index : zones[cell].volumes) {
    const waterVolume& v = volumes[index];
    const double h = v.height(floorPoint);
    if (!(h > 0)) continue;
    // The first water over the point decides, also when the position lies deeper than it reaches.
    if (double(y) >= h - v.clipOffset) return {float(h), v.normal, v.kind};
    return {};
  }
  return {};
}

result<sceneWater> readSceneWater(std::string_view payload, const scenePlayfield& playfield, const terrain& ground) {
  byteReader r(payload);
  std::array<std::uint32_t, 13> header{};
  bool complete = true;
  for (auto& w : header) complete = complete && r.read(w);
  const std::uint32_t tiles = header[11];
  // The product is taken in 64 bits so that it cannot wrap, and zero tiles are refused before the
  // divisions below.
  if (!complete || header[0] != 8 || header[1] != header[10] || tiles == 0 ||
      std::uint64_t(header[12]) != std::uint64_t(playfield.cellsX) * std::uint64_t(playfield.cellsZ)) {
    return std::unexpected(error("invalid outdoor water header"));
  }
  const auto boundsWidth = std::uint32_t(ground.boundsWidth), boundsHeight = std::uint32_t(ground.boundsHeight);
  // Whole-number division lets bounds leave a remainder: 10 across with 4 tiles per cell makes 2
  // cells.
  if (boundsWidth < tiles || boundsHeight < tiles || std::uint32_t(playfield.cellsX) != boundsWidth / tiles ||
      std::uint32_t(playfield.cellsZ) != boundsHeight / tiles) {
    return std::unexpected(error("outdoor water zones do not match terrain"));
  }
  for (std::uint32_t c = 0; c < header[12]; ++c) {
    std::uint32_t objects = 0;
    if (!r.read(objects) || !r.skip(44 * std::size_t(objects))) {
      return std::unexpected(error("truncated outdoor zone objects"));
    }
  }
  std::uint32_t polygons = 0;
  // A polygon takes at least 12 bytes: flags, vertex count and face count. Dividing the remaining
  // bytes avoids an overflowing product and refuses an impossible count before the loop starts.
  if (!r.read(polygons) || r.remaining() / 12 < polygons) {
    return std::unexpected(error("invalid outdoor water polygon count"));
  }
  sceneWater water;
  water.zones.resize(header[12]);
  waterBuilder b;
  for (std::uint32_t p = 0; p < polygons; ++p) {
    std::uint32_t flags = 0, count = 0;
    // A vertex is three 4-byte floats, so this check bounds the allocation and the reads below.
    if (!r.read(flags) || !r.read(count) || r.remaining() / 12 < count) {
      return std::unexpected(error("truncated outdoor water vertices"));
    }
    std::vector<vec3> vertices(count);
    for (auto& v : vertices) {
      for (auto& f : v) {
        r.read(f);
        if (!std::isfinite(f)) return std::unexpected(error("nonfinite outdoor water vertex"));
      }
    }
    std::uint32_t faceCount = 0;
    if (!r.read(faceCount) || r.remaining() / 6 < faceCount) {
      return std::unexpected(error("truncated outdoor water faces"));
    }
    std::vector<std::array<std::uint16_t, 3>> faces(faceCount);
    for (auto& f : faces) {
      for (auto& i : f) {
        r.read(i);
        // Checked here because the faces index the vertices directly further down.
        if (i >= count) return std::unexpected(error("invalid outdoor water face index"));
      }
    }
    if ((flags & 1) || count == 3) {
      for (const auto& f : faces) b.create(flags, {vertices[f[0]], vertices[f[1]], vertices[f[2]]});
    } else if (count > 0) {
      // A fan around the centroid; the faces are not used.
      vec3 c{};
      for (const auto& v : vertices) {
        for (int a = 0; a < 3; ++a) c[a] += v[a];
      }
      for (auto& f : c) f /= float(count);
      // Each vertex is joined to the one before it, and j = 0 to the last, which closes the fan. A
      // single vertex equals its centroid, so create drops it.
      for (std::uint32_t j = 0; j < count; ++j) b.create(flags, {c, vertices[(j + count - 1) % count], vertices[j]});
    }
  }
  water.volumes = std::move(b.volumes);

  // Each volume goes into every zone its box touches, and up to one cell more around it.
  const float s = ground.spacing, cell = s * float(tiles);
  // Staying 0.1 inside the far border keeps a clamped position from truncating to the index past
  // the end.
  const float maxX = float(boundsWidth) * s - 0.1f, maxZ = float(boundsHeight) * s - 0.1f;
  const std::uint32_t cellsX = boundsWidth / tiles, cellsZ = boundsHeight / tiles;
  for (std::uint32_t index = 0; index < water.volumes.size(); ++index) {
    const waterVolume& v = water.volumes[index];
    // The limits start reversed so that the first vertex sets both.
    float loX = maxX, hiX = 0.1f, loZ = maxZ, hiZ = 0.1f;
    for (const auto& p : v.vertices) {
      const float x = std::clamp(p[0], 0.1f, std::max(0.1f, maxX)), z = std::clamp(p[2], 0.1f, std::max(0.1f, maxZ));
      loX = std::min(loX, x);
      hiX = std::max(hiX, x);
      loZ = std::min(loZ, z);
      hiZ = std::max(hiZ, z);
    }
    const float xLo = std::max(0.1f, std::min(loX - cell, maxX)), xHi = std::max(0.1f, std::min(hiX + cell, maxX));
    const float zLo = std::max(0.1f, std::min(loZ - cell, maxZ)), zHi = std::max(0.1f, std::min(hiZ + cell, maxZ));
    // Steps one cell at a time. With cells of 100 and a volume from x = 250 to 260, the range 150
    // to 360 visits 150, 250 and 350, which are columns 1 to 3.
    for (float x = xLo; x < xHi; x += cell) {
      for (float z = zLo; z < zHi; z += cell) {
        const auto column = std::uint32_t(std::trunc(x / s / float(tiles)));
        const auto row = std::uint32_t(std::trunc(z / s)) / tiles;
        // Bounds not a multiple of the tiles per cell leave a strip beyond the last cell.
        if (column >= cellsX || row >= cellsZ) continue;
        waterZone& zone = water.zones[column + row * cellsX];
        zone.volumes.push_back(index);
        // Lets the query skip a zone whose highest water is not above the floor.
        zone.maxHeight = std::max(zone.maxHeight, v.bounds[4]);
      }
    }
  }
  // Starting from 0 means that a floor at or below 0 is never reported as above all water.
  water.maxHeight = 0;
  for (const auto& z : water.zones) water.maxHeight = std::max(water.maxHeight, z.maxHeight);
  return water;
}

}  // namespace qv
