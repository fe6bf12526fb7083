// The nearest-contact sphere query over a surface's kd-trees. One-sided like
// the segment queries: a triangle counts only with the centre in front of it.
#include "geometry/surface.hpp"

#include <cmath>

namespace qv {

// Each axis keeps its minimum at box[a] and its maximum at box[a + 3]. The sphere is tested as its
// enclosing cube, so true means only that a contact is possible. Touching counts: a maximum of 5
// meets centre 7 with reach 2.
bool surfaceOverlap(const surfaceBox& box, const vec3& centre, float reach) {
  for (int a = 0; a < 3; ++a) {
    if (!(box[a] <= centre[a] + reach && centre[a] - reach <= box[a + 3])) return false;
  }
  return true;
}

surfaceTriangle::candidacy surfaceTriangle::candidate(float limitSquared, const vec3& centre) const {
  const double h = double(plane) + surfaceDot(normal, centre);
  if (h < 0) return {};
  // The slack lets through triangles about as near as the current best, so that
  // surfaceGroup::sphere can settle the tie by lateral distance.
  const float limit = limitSquared + 0.0001f;
  const auto h2 = float(h * h);
  if (h2 > limit) return {};
  for (int i = 0; i < 3; ++i) {
    // Positive s means the centre lies outside edge i.
    const double s = double(side[i]) + surfaceDot(sides[i], centre);
    if (!(s > 0)) continue;
    // Only the first edge the centre lies beyond is examined.
    double d = s * s + h * h;
    if (d >= limit) return {};
    const double a = double(tangent[i]) + surfaceDot(edges[i], centre);
    // Beyond either end of the edge the nearest point is a corner, so the overshoot is added. With
    // h = 3, s = 4, a = 12 and length 10, d is 9 + 16 + 4 = 29, of which 20 is lateral.
    if (a < 0) {
      d += a * a;
    } else if (a > lengths[i]) {
      d += (a - lengths[i]) * (a - lengths[i]);
    }
    if (d >= limit) return {};
    return {true, float(d), float(d - double(h2))};
  }
  return {true, h2, 0};
}

// Repeats the edge choice of candidate for the winning triangle and builds the real point; t is
// the plain distance, not its square.
sceneHit surfaceTriangle::contact(const vec3& centre) const {
  const auto e = float(double(plane) + surfaceDot(normal, centre));
  if (e < 0) return {};
  vec3 point{centre[0] - normal[0] * e, centre[1] - normal[1] * e, centre[2] - normal[2] * e};
  for (int i = 0; i < 3; ++i) {
    const auto f = float(double(side[i]) + surfaceDot(sides[i], centre));
    if (!(f > 0)) continue;
    auto a = float(double(tangent[i]) + surfaceDot(edges[i], centre));
    // Afterwards a holds just the overshoot: negative before the start, positive past the end, 0
    // alongside the edge.
    if (a >= 0) a = a > lengths[i] ? a - lengths[i] : 0;
    for (int k = 0; k < 3; ++k) point[k] = point[k] - sides[i][k] * f - edges[i][k] * a;
    const auto distance = float(std::sqrt(double(a) * a + double(e) * e + double(f) * f));
    return {point, normal, distance, true};
  }
  return {point, normal, e, true};
}

sceneHit surfaceGroup::sphere(float radius, const vec3& centre) const {
  const surfaceTriangle* best = nullptr;
  float limit = radius * radius;
  // Starts huge so that the first accepted triangle is taken.
  float bestLateral = 1e12f;
  for (const auto& tri : geometry) {
    const auto c = tri.candidate(limit, centre);
    if (!c.accepted) continue;
    // Among nearly equal distances the face nearest rather than an edge wins.
    if (limit > c.distanceSquared + 0.0001f || bestLateral > c.lateralSquared) {
      best = &tri;
      limit = c.distanceSquared;
      bestLateral = c.lateralSquared;
    }
  }
  return best ? best->contact(centre) : sceneHit{};
}

sceneHit surfaceTree::sphere(float radius, const vec3& centre) const {
  initialize();
  return nodeSphere(0, radius, radius, centre);
}

sceneHit surfaceTree::nodeSphere(int index, float radius, float reach, const vec3& centre) const {
  sceneHit best;
  for (;;) {
    const surfaceNode& n = nodes[std::size_t(index)];
    if (!n.groups.empty()) {
      if (n.groups.size() > 1 && !surfaceOverlap(n.bounds, centre, radius)) return best;
      // A triangle at exactly the radius is still found when nothing is known.
      if (!best.hit && reach == radius) reach += 0.01f;
      for (auto g : n.groups) {
        const surfaceGroup& group = groups[g];
        if (!surfaceOverlap(group.bounds, centre, reach)) continue;
        const sceneHit h = group.sphere(reach, centre);
        // The widened reach can return a contact just past the radius, so the radius is tested
        // again.
        if (h.hit && h.t >= 0 && h.t <= radius && h.t < reach) {
          best = h;
          reach = h.t;
        }
      }
      return best;
    }
    if (!surfaceOverlap(n.bounds, centre, reach)) return best;
    const float v = centre[std::size_t(n.axis)];
    // With split 10 and reach 2, v = 12 needs only child 1 and v = 7.9 only child 0; anything
    // between visits both.
    if (n.split + reach <= v) {
      index = n.children[1];
      continue;
    }
    if (v < n.split - reach) {
      index = n.children[0];
      continue;
    }
    const bool nearAbove = v >= n.split;
    // The nearer child goes first so that its contact shortens reach before the loop moves on to
    // the other one.
    const sceneHit h = nodeSphere(n.children[nearAbove ? 1 : 0], radius, reach, centre);
    if (h.hit && h.t <= reach) {
      // A contact whose sphere stays on the near side cannot be beaten.
      if (nearAbove ? v >= n.split + h.t : n.split - h.t > v) return h;
      best = h;
      reach = h.t;
    }
    index = n.children[nearAbove ? 0 : 1];
  }
}

}  // namespace qv
