#pragma once
// The collision sphere of a character model, from the client's model record
// (resource type 1010002).
#include "geometry/vector.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <string_view>

namespace qv {

struct collisionSphere {
  vec3 offset{};  // centre relative to the model's origin
  float radius = 0;
  bool operator==(const collisionSphere&) const = default;
};

result<collisionSphere> decodeModelSphere(std::string_view payload);

// One signed metadata byte as a length: (0.05 + 0.000006 b²) b.
float modelSphereLength(std::int8_t b);

}  // namespace qv
