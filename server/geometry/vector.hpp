#pragma once
// Small vector helpers shared by terrain, surfaces and water.
#include <array>

namespace qv {

using vec3 = std::array<float, 3>;

// The answer of a segment or sphere query: the point met, the unit normal of
// the triangle there, the position of the hit (segments: fraction of the
// direction; spheres: distance to the contact) and whether anything was met.
struct sceneHit {
  vec3 point{};
  vec3 normal{};
  float t = 0;
  bool hit = false;
};

inline vec3 sub(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Cross and dot products summed in double precision from single-precision
// components, with single-precision results, as collision decisions need.
inline vec3 cross(const vec3& a, const vec3& b) {
  return {float(double(a[1]) * b[2] - double(a[2]) * b[1]), float(double(a[2]) * b[0] - double(a[0]) * b[2]),
          float(double(a[0]) * b[1] - double(a[1]) * b[0])};
}
inline float dot(const vec3& a, const vec3& b) {
  return float(double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2]);
}

// The unit vector of a × b, or (0, 1, 0) when the product has length 0.
vec3 surfaceNormal(const vec3& a, const vec3& b);

}  // namespace qv
