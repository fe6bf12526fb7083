#pragma once
// Reference answers of the surface queries by visiting every triangle of a
// tree, without the kd-tree: the geometry tests check the tree walks against
// them and the benchmark measures the walks' speed-up over them.
#include "geometry/surface.hpp"

namespace qv::tools {

// The nearest hit of the segment over every group (t a fraction of end − start).
inline sceneHit scanLine(const surfaceTree& tree, const vec3& start, const vec3& end) {
  tree.initialize();
  sceneHit best;
  for (const auto& g : tree.groups) {
    const sceneHit h = g.line(start, sub(end, start));
    if (h.hit && (!best.hit || h.t < best.t)) best = h;
  }
  return best;
}

// The nearest upward triangle within `drop` below the position.
inline sceneHit scanFloor(const surfaceTree& tree, float drop, const vec3& position) {
  const vec3 bottom{position[0], position[1] - drop, position[2]};
  return scanLine(tree, position, bottom);
}

// The nearest contact within the radius over every group.
inline sceneHit scanSphere(const surfaceTree& tree, float radius, const vec3& centre) {
  tree.initialize();
  sceneHit best;
  for (const auto& g : tree.groups) {
    const sceneHit h = g.sphere(radius + 0.01f, centre);
    if (h.hit && h.t <= radius && (!best.hit || h.t < best.t)) best = h;
  }
  return best;
}

}  // namespace qv::tools
