// Segment and downward floor queries over a surface's kd-trees. Triangles are
// one-sided: a segment meets one only while travelling against its normal.
#include "geometry/surface.hpp"

namespace qv {

namespace {

vec3 along(const vec3& start, float t, const vec3& direction) {
  return {start[0] + t * direction[0], start[1] + t * direction[1], start[2] + t * direction[2]};
}

bool inside(const surfaceBox& box, const vec3& p) {
  for (int a = 0; a < 3; ++a) {
    if (p[a] < box[a] || p[a] > box[a + 3]) return false;
  }
  return true;
}

// The better of the two trees' answers: the invisible tree's unless its
// point lies strictly farther from `from`.
sceneHit pickTree(const sceneHit& invisible, const sceneHit& primary, const vec3& from) {
  if (!invisible.hit) return primary;
  if (!primary.hit) return invisible;
  return surfaceDistanceSquared(invisible.point, from) > surfaceDistanceSquared(primary.point, from) ? primary
                                                                                                     : invisible;
}

}  // namespace

double surfaceDot(const vec3& a, const vec3& b) {
  return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

double surfaceDistanceSquared(const vec3& a, const vec3& b) {
  const double x = double(a[0]) - b[0], y = double(a[1]) - b[1], z = double(a[2]) - b[2];
  return x * x + y * y + z * z;
}

// Looks for a face of the box that the segment crosses. For a box from 0 to 10 on each axis and a
// segment from (-5, 5, 5) to (15, 5, 5), the plane x = 0 is met at f = 0.25 with y and z at 5, so
// the segment is not excluded.
bool surfaceLineExcluded(const surfaceBox& box, const vec3& start, const vec3& end) {
  // An end inside or on the box settles it; a segment wholly inside crosses no face and would
  // otherwise be excluded.
  if (inside(box, start) || inside(box, end)) return false;
  for (int axis : {1, 0, 2}) {
    // A segment that does not move along this axis cannot cross its planes, and the division below
    // would be by zero.
    if (start[axis] == end[axis]) continue;
    for (float plane : {box[axis], box[axis + 3]}) {
      if ((start[axis] < plane && end[axis] < plane) || (start[axis] > plane && end[axis] > plane)) continue;
      const auto f = float((double(plane) - start[axis]) / (double(end[axis]) - start[axis]));
      bool within = true;
      for (int k = 0; k < 3 && within; ++k) {
        if (k == axis) continue;
        const double c = double(start[k]) + (double(end[k]) - start[k]) * f;
        within = c >= box[k] && c <= box[k + 3];
      }
      if (within) return false;
    }
  }
  return true;
}

// Coarser than surfaceLineExcluded: a segment passing a corner diagonally may miss the box and
// still give false, which costs extra work but loses no hit.
bool surfaceSegmentOutside(const surfaceBox& box, const vec3& start, const vec3& end) {
  for (int a = 0; a < 3; ++a) {
    if ((start[a] < box[a] && end[a] < box[a]) || (start[a] > box[a + 3] && end[a] > box[a + 3])) return true;
  }
  return false;
}

bool surfaceFloorOverlap(const surfaceBox& box, const vec3& position, float drop) {
  const float x = position[0], y = position[1], z = position[2];
  if (x < box[0] || x > box[3] || z < box[2] || z > box[5]) return false;
  const float bottom = y - drop;
  // Both ends of the interval are tested on each side, so the answer holds whichever of y and
  // bottom is the greater.
  if (box[1] > y && box[1] > bottom) return false;
  if (y > box[4] && bottom > box[4]) return false;
  return true;
}

sceneHit surfaceGroup::line(const vec3& origin, const vec3& direction) const {
  sceneHit best;
  best.t = 1;
  for (const auto& tri : geometry) {
    const double d = surfaceDot(direction, tri.normal);
    // Skips triangles seen from behind, those parallel to the segment and those with a zero
    // normal, so d is never zero in the division.
    if (!(d < 0)) continue;
    // Solves the plane equation for t. For a floor at y = 2 with an upward normal, plane is -2;
    // from y = 5 with a direction of -10 in y, t = (2 - 5) / -10 = 0.3.
    const auto t = float((-double(tri.plane) - surfaceDot(origin, tri.normal)) / d);
    if (t + surfaceEpsilon < 0 || t > best.t + surfaceEpsilon) continue;
    const vec3 point = along(origin, t, direction);
    bool outside = false;
    // The point on the plane belongs to the triangle unless it lies beyond one of the three edges;
    // a point exactly on an edge counts as inside.
    for (int i = 0; i < 3 && !outside; ++i) outside = surfaceDot(tri.sides[i], point) + tri.side[i] > 0;
    if (outside) continue;
    // The comparison is strict, so of two equal hits the earlier triangle stays, and a hit at
    // exactly t = 1 is not reported.
    if (t < best.t) best = {point, tri.normal, t, true};
  }
  if (!best.hit) best.t = 0;
  return best;
}

sceneHit surfaceTree::line(const vec3& start, const vec3& end) const {
  initialize();
  return nodeLine(0, 1, start, end);
}

// Finds the first hit below a node with t no greater than `limit`. It recurses only into the near
// child of a split the segment straddles; a one-sided descent and the far child continue in the
// loop. `reach` is the point at `limit`, and the inner nodes are tested against that shortened
// segment.
sceneHit surfaceTree::nodeLine(int index, float limit, const vec3& start, const vec3& end) const {
  const vec3 direction = sub(end, start);
  sceneHit best;
  vec3 reach = along(start, limit, direction);
  for (;;) {
    const surfaceNode& n = nodes[std::size_t(index)];
    if (!n.groups.empty()) {
      // A leaf with one group skips this test, as the group's own box is tested just below.
      if (n.groups.size() > 1 && surfaceLineExcluded(n.bounds, start, end)) return best;
      for (auto g : n.groups) {
        const surfaceGroup& group = groups[g];
        if (surfaceLineExcluded(group.bounds, start, reach)) continue;
        // The full direction is passed, not the shortened one, so t stays a fraction of the whole
        // segment and can be compared between groups and subtrees.
        const sceneHit h = group.line(start, direction);
        if (h.hit && h.t <= limit) {
          best = h;
          limit = h.t;
        }
      }
      return best;
    }
    // A short remaining segment uses the cheaper per-axis rejection.
    if (surfaceDistanceSquared(start, reach) > 3) {
      if (surfaceLineExcluded(n.bounds, start, reach)) return best;
    } else if (surfaceSegmentOutside(n.bounds, start, reach)) {
      return best;
    }
    const float s = start[std::size_t(n.axis)], r = reach[std::size_t(n.axis)];
    const bool below = s < n.split || r < n.split;
    const bool above = s >= n.split || r >= n.split;
    if (!below) {
      index = n.children[1];
      continue;
    }
    if (!above) {
      index = n.children[0];
      continue;
    }
    // The side holding the start is searched first, because a hit there may end the search or
    // shorten what the far side has to cover.
    const bool nearAbove = s >= n.split;
    const sceneHit h = nodeLine(n.children[nearAbove ? 1 : 0], limit, start, end);
    if (h.hit && h.t <= limit) {
      reach = along(start, h.t, direction);
      const float at = reach[std::size_t(n.axis)];
      // A hit on the near side of the split cannot be beaten by the far side.
      if (nearAbove ? at >= n.split : at < n.split) return h;
      best = h;
      limit = h.t;
    }
    index = n.children[nearAbove ? 0 : 1];
  }
}

sceneHit surfaceTree::floor(float drop, const vec3& position) const {
  initialize();
  sceneHit h = nodeFloor(0, drop, drop, position);
  if (!h.hit) h = {{position[0], 0, position[2]}, {0, 1, 0}, 0, false};
  return h;
}

// Walks the tree for a vertical segment of length `drop`. Since `down` has that length, t is a
// fraction of it: with a drop of 4, t = 0.25 means a floor 1 below the position.
sceneHit surfaceTree::nodeFloor(int index, float drop, float limit, const vec3& position) const {
  const vec3 down{0, -drop, 0};
  sceneHit best;
  for (;;) {
    const surfaceNode& n = nodes[std::size_t(index)];
    if (!n.groups.empty()) {
      if (n.groups.size() > 1 && !surfaceFloorOverlap(n.bounds, position, drop)) return best;
      for (auto g : n.groups) {
        const surfaceGroup& group = groups[g];
        if (!surfaceFloorOverlap(group.bounds, position, drop)) continue;
        const sceneHit h = group.line(position, down);
        if (h.hit && h.t <= limit) {
          best = h;
          limit = h.t;
        }
      }
      return best;
    }
    if (!surfaceFloorOverlap(n.bounds, position, drop)) return best;
    // x and z do not change along a vertical segment, so a split on either axis leaves one child
    // to visit; only splits on y can need both.
    if (n.axis != 1) {
      index = n.children[position[std::size_t(n.axis)] < n.split ? 0 : 1];
      continue;
    }
    const float y = position[1], bottom = y - drop;
    const bool below = n.split > y || n.split > bottom;
    const bool above = y >= n.split || bottom >= n.split;
    if (!below) {
      index = n.children[1];
      continue;
    }
    if (!above) {
      index = n.children[0];
      continue;
    }
    // The upper side first: its floors lie nearer.
    const sceneHit h = nodeFloor(n.children[1], drop, limit, position);
    if (h.hit && h.t <= limit) {
      best = h;
      limit = h.t;
    }
    // The lower child is still searched after a hit above, but `limit` now rejects any hit there
    // with a greater t.
    index = n.children[0];
  }
}

sceneHit sceneSurface::line(const vec3& start, const vec3& end) const {
  if (!primary) return {};
  const sceneHit hidden = invisible ? invisible->line(start, end) : sceneHit{};
  return pickTree(hidden, primary->line(start, end), start);
}

// Works like line(), except that the two contacts are compared by their distance from the sphere's
// centre.
sceneHit sceneSurface::sphere(float radius, const vec3& centre) const {
  if (!primary) return {};
  const sceneHit hidden = invisible ? invisible->sphere(radius, centre) : sceneHit{};
  return pickTree(hidden, primary->sphere(radius, centre), centre);
}

}  // namespace qv
