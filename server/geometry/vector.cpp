/*
 * Divides a cross product by its length, taken in double precision, after checking that length for
 * zero.
 */
#include "geometry/vector.hpp"

#include <cmath>

namespace qv {

vec3 surfaceNormal(const vec3& a, const vec3& b) {
  const vec3 c = cross(a, b);
  const double length = std::sqrt(double(c[0]) * c[0] + double(c[1]) * c[1] + double(c[2]) * c[2]);
  if (length == 0) return {0, 1, 0};
  return {float(c[0] / length), float(c[1] / length), float(c[2] / length)};
}

}  // namespace qv
