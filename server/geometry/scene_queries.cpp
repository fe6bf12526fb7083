// The segment and floor queries of the collision world, which combine the
// terrain, the surface cells and the water of an outdoor playfield, or ask a
// dungeon scene alone; and the box of an outdoor playfield.
#include "geometry/scene_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

double distanceSquared(const vec3& a, const vec3& b) {
  const double dx = double(a[0]) - b[0], dy = double(a[1]) - b[1], dz = double(a[2]) - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Marks the sides of the x/z rectangle that the point lies beyond: 8 and 4 for high and low z, 2
// and 1 for high and low x. The upper bounds are exclusive, so x equal to sizeX already counts as
// outside. A point with x = -5 and z past sizeZ gives 8 | 1 = 9; height plays no part.
int outcode(const scenePlayfield& f, const vec3& p) {
  int code = 0;
  if (p[2] >= f.sizeZ) {
    code |= 8;
  } else if (p[2] < 0) {
    code |= 4;
  }
  if (p[0] >= f.sizeX) {
    code |= 2;
  } else if (p[0] < 0) {
    code |= 1;
  }
  return code;
}

}  // namespace

// Moves one outside end per round onto the side it violates until both codes are 0 or the ends
// share a side. With sizeX = 100, a segment from x = -10 to x = 90 gives t = 10 / 100 = 0.1, and
// the start moves to x = 0.
bool clip(const scenePlayfield& f, vec3& start, vec3& end) {
  for (;;) {
    const int a = outcode(f, start), b = outcode(f, end);
    if (a == 0 && b == 0) return true;
    // A shared bit means both ends lie beyond the same side, so no part of the segment can enter
    // the rectangle.
    if (a & b) return false;
    const int code = a != 0 ? a : b;
    int axis;
    float plane, placed;
    if (code & 8) {
      axis = 2, plane = f.sizeZ, placed = f.sizeZ - 0.1f;
    } else if (code & 4) {
      axis = 2, plane = 0, placed = 0;
    } else if (code & 2) {
      axis = 0, plane = f.sizeX, placed = f.sizeX - 0.1f;
    } else {
      axis = 0, plane = 0, placed = 0;
    }
    // The divisor cannot be zero: the other end lacks the chosen bit, so the two ends differ on
    // this axis.
    const double t = (double(plane) - start[axis]) / (double(end[axis]) - start[axis]);
    vec3 p;
    for (int i = 0; i < 3; ++i) p[i] = float(start[i] + t * (double(end[i]) - start[i]));
    // An upper crossing is put 0.1 inside, because a point exactly on the exclusive bound would
    // keep its code and be clipped again.
    p[axis] = placed;
    (a != 0 ? start : end) = p;
  }
}

bool veto(const scenePlayfield& f, vec3& position, const vec3* previous) {
  const vec3& p = position;
  if (p[0] >= 0 && p[0] < f.sizeX && p[2] >= 0 && p[2] < f.sizeZ && p[1] >= 0 && p[1] < 2000) return false;
  // The previous position is clamped below as well, so it need not lie inside the box itself.
  if (previous) position = *previous;
  const auto clampTo = [](float v, float low, float high) { return std::max(low, std::min(v, high)); };
  position[0] = clampTo(position[0], 0.1f, f.sizeX - 0.1f);
  position[2] = clampTo(position[2], 0.1f, f.sizeZ - 0.1f);
  position[1] = clampTo(position[1], 0.01f, 1999.9f);
  return true;
}

sceneHit sceneGeometry::line(std::uint32_t playfield, const qv::terrain* ground, bool clipped, vec3 start, vec3 end) {
  if (const auto scene = dungeon(playfield)) return scene->line(start, end);
  const auto it = playfields.find(playfield);
  if (it == playfields.end()) return {};
  // Taken before clipping, so the terrain receives the direction of the whole segment even when
  // the ends have been moved.
  const vec3 direction = sub(end, start);
  if (clipped && !clip(it->second, start, end)) return {};
  const sceneHit cells = cellLine(playfield, start, end);
  // Without its terrain the ground is never hit.
  const sceneHit groundHit = ground ? ground->line(start, end, direction) : sceneHit{};
  if (!groundHit.hit) return cells;
  if (!cells.hit) return groundHit;
  // Both distances start from the clipped start; on a tie the ground wins.
  return distanceSquared(cells.point, start) < distanceSquared(groundHit.point, start) ? cells : groundHit;
}

waterSurface sceneGeometry::floor(std::uint32_t playfield, const qv::terrain* ground, vec3& floorOut, vec3& normalOut,
                                  const vec3& position) {
  const waterSurface none{0, {}, 0};
  if (const auto scene = dungeon(playfield)) {
    scene->floor(floorOut, normalOut, position);
    return none;
  }
  const auto it = playfields.find(playfield);
  if (it == playfields.end() || !ground) return none;
  const scenePlayfield& f = it->second;
  const double column = std::trunc(double(position[0] / f.cellWidth)),
               row = std::trunc(double(position[2] / f.cellDepth));
  // Written as a negated conjunction so that a NaN coordinate, which fails each comparison, is
  // rejected before the cast to an integer.
  if (!(column >= 0 && column < f.cellsX && row >= 0 && row < f.cellsZ)) return none;
  // Cells are numbered row by row: with cellsX = 10, column 3 of row 2 is cell 23.
  const auto cell = std::uint32_t(column + f.cellsX * row);

  const terrainSample sample = ground->sample(position[0], position[2]);
  if (sample.found) normalOut = sample.normal;
  const float height = sample.found ? sample.height : 0;
  floorOut = {position[0], height, position[2]};
  if (position[1] - height >= 0) {
    const sceneSurface* s = loaded(surface(playfield * 65536 + cell));
    if (s && s->primary) {
      // The probe reaches 0.3 below the terrain height. A position 2 above the ground searches 2.3
      // downwards, and the result replaces the ground only if it is higher.
      const sceneHit h = s->primary->floor(position[1] - height + 0.3f, position);
      if (h.point[1] > height) {
        floorOut = h.point;
        normalOut = h.normal;
      }
    }
  }
  const waterSurface ws = loaded(water(playfield, *ground))->surface(cell, position[1], floorOut);
  // The floor is raised to 1.2 below the water surface when it lies deeper: water at 10 over a
  // floor at 5 gives 8.8, while a floor at 9 stays.
  if (ws.height - 1.2f > floorOut[1]) {
    floorOut[1] = ws.height - 1.2f;
    normalOut = ws.normal;
  }
  return ws;
}

}  // namespace qv
