/*
 * Reads a model's collision sphere from two signed bytes of its metadata, one for the height of
 * the centre and one for the radius.
 */
#include "geometry/model_sphere.hpp"

#include "geometry/byte_reader.hpp"

#include <cstdint>

namespace qv {

float modelSphereLength(std::int8_t b) {
  const double v = double(b);
  return float((double(0.05f) + double(0.000006f) * v * v) * v);
}

result<collisionSphere> decodeModelSphere(std::string_view payload) {
  std::uint32_t n = 0;
  if (payload.size() < 36 || !readAt(payload, 32, n) || n < 1009) {
    return std::unexpected(error("invalid model sphere CIR header"));
  }
  // The metadata follows the list of n ÷ 1009 − 1 entries of 44 bytes.
  const std::uint64_t at = std::uint64_t(n / 1009) * 44 - 8;
  // The first test keeps the subtraction from wrapping. With n = 1009 the metadata starts at byte
  // 36, with 2018 at byte 80.
  if (at > payload.size() || payload.size() - at < 4) {
    return std::unexpected(error("truncated model sphere metadata"));
  }
  const auto b1 = static_cast<std::int8_t>(payload[at + 1]);
  const auto b3 = static_cast<std::int8_t>(payload[at + 3]);
  collisionSphere s;
  s.offset = {0, modelSphereLength(b1), 0};
  const float r = modelSphereLength(b3);
  // A negative radius becomes 0.5, while zero is kept.
  s.radius = r < 0 ? 0.5f : r;
  return s;
}

}  // namespace qv
